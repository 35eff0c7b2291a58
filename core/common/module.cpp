#include "module.hpp"

#include <algorithm>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"
#include "namespace.hpp"
#include "ref.hpp"

namespace tsl {

namespace {

void warn_on_version_mismatch(const char* short_name) {
  const int built_minor = (PY_VERSION_HEX >> 16) & 0xFF;
  const int running_major = (Py_Version >> 24) & 0xFF;
  const int running_minor = (Py_Version >> 16) & 0xFF;
  if (running_major == PY_MAJOR_VERSION && running_minor == built_minor) return;
  // A fixed format and its fragment, kept apart as in arguments.cpp.
  check_status(PyErr_WarnFormat(
      PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
      PY_MAJOR_VERSION, built_minor, short_name, "does not match", running_major, running_minor));
}

// Static data is shared by every interpreter of the process, so the module
// may live in exactly one of them.
void claim_interpreter(ModuleLifecycle& life) {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) throw_python_error();
  if (life.interpreter == -1) life.interpreter = current;
  if (life.interpreter != current) {
    raise(PyExc_ImportError,
          "Interpreter change detected - this module can only be loaded into one interpreter per process.");
  }
}

// The standard attributes a module gets from its import spec.
Ref new_module_from_spec(PyObject* spec) {
  Ref name = getattr(spec, "name"_name);
  Ref module = check(PyModule_NewObject(name.get()));
  Ref loader = getattr(spec, "loader"_name);
  setattr(module.get(), "__loader__"_name, loader.get());
  Ref origin = getattr(spec, "origin"_name);
  setattr(module.get(), "__file__"_name, origin.get());
  Ref parent = getattr(spec, "parent"_name);
  setattr(module.get(), "__package__"_name, parent.get());
  return module;
}

}  // namespace

void bind(PyObject* globals, PyObject* name, const Ref& value) { set_item(globals, name, value.get()); }

void bind_imported(PyObject* globals, const char* module, std::initializer_list<PyObject*> names) {
  for (PyObject* name : names) bind(globals, name, import_from(module, name));
}

void bind_functions(PyObject* module, const char* function_type_name, std::span<const FunctionSpec* const> specs) {
  // The first public function anchors the type's qualified name.
  const auto anchor = std::ranges::find_if(specs, [](const FunctionSpec* spec) { return spec->name[0] != '_'; });
  if (anchor == specs.end()) raise(PyExc_SystemError, "%s has no public function", function_type_name);
  ready_function_type(module, function_type_name, (*anchor)->name);
  PyObject* globals = PyModule_GetDict(module);
  watch_namespace(globals);
  Ref module_name = getattr(module, "__name__"_name);
  for (const FunctionSpec* spec : specs)
    bind(globals, intern(spec->name), make_function(*spec, globals, module_name.get()));
}

PyObject* create_module(ModuleLifecycle& life, PyObject* spec) noexcept {
  try {
    warn_on_version_mismatch(life.short_name);
    claim_interpreter(life);
    if (life.instance == nullptr) {
      life.instance = new_module_from_spec(spec).release();
    } else {
      // The import system forgets the (empty) state block of a module its
      // create step hands back and gives it a new one; free the old one.
      PyMem_Free(PyModule_GetState(life.instance));
    }
    return Py_NewRef(life.instance);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

int exec_module(ModuleLifecycle& life, PyObject* module) noexcept {
  if (life.executed) {
    if (module == life.instance) return 0;  // re-imported: the namespace stays as it is
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 life.short_name);
    return -1;
  }
  try {
    life.steps(module);
    if (module != life.instance) Py_XSETREF(life.instance, Py_NewRef(module));
    life.executed = true;
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    // A failed import starts again from a fresh module object next time.
    Py_CLEAR(life.instance);
    return -1;
  }
}

}  // namespace tsl
