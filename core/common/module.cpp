#include "module.hpp"

#include <algorithm>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"
#include "namespace.hpp"
#include "ref.hpp"
#include "version_differences.hpp"

namespace tsl {

namespace {

// The per-process facts (the lifecycle) and the interpreter-wide objects some
// of them hold are shared by every interpreter of the process, so the module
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

ModuleState** state_block(PyObject* module) noexcept { return static_cast<ModuleState**>(PyModule_GetState(module)); }

// The state a fresh block of `module` should point to: the one a re-import
// detached from it, or a new one on the first execution.
void attach_state(ModuleLifecycle& life, PyObject* module) {
  ModuleState** block = state_block(module);
  if (block == nullptr) raise(PyExc_SystemError, "module '%s' has no state block", life.short_name);
  if (*block != nullptr) return;
  if (module == life.instance && life.detached_state != nullptr) {
    *block = life.detached_state;
    life.detached_state = nullptr;
  } else if (!life.executed) {
    *block = life.make_state(life);
  }
}

}  // namespace

ModuleState::ModuleState(ModuleLifecycle& owner) : lifecycle(&owner), names(owner.on_dict_event) {}

ModuleState::~ModuleState() { clear(); }

int ModuleState::traverse(visitproc visit, void* arg) const {
  Py_VISIT(function_type);
  return 0;
}

void ModuleState::clear() noexcept {
  context_methods.enter.clear();
  context_methods.exit.clear();
  Py_CLEAR(function_type);
}

void ModuleState::list_gates(GateStates& into) const {
  into.push_back({"with.__enter__", context_methods.enter.is_kept()});
  into.push_back({"with.__exit__", context_methods.exit.is_kept()});
}

PyObject* open_gates(const ModuleLifecycle& life, PyObject* module) {
  try {
    ModuleState::GateStates gates;
    module_state(life, module).list_gates(gates);
    Ref report = new_dict();
    for (const auto& [name, open] : gates) set_item(report.get(), intern(name).get(), bool_ref(open).get());
    return report.release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

ModuleState& module_state(const ModuleLifecycle& life, PyObject* module) {
  ModuleState** block = state_block(module);
  if (block != nullptr && *block != nullptr) return **block;
  if (module == life.instance && life.detached_state != nullptr) return *life.detached_state;
  raise(PyExc_SystemError, "module '%s' has no state", life.short_name);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState** block = state_block(module);
  return block != nullptr && *block != nullptr ? (*block)->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
  ModuleState** block = state_block(module);
  if (block != nullptr && *block != nullptr) (*block)->clear();
  return 0;
}

void free_module(void* module) {
  ModuleState** block = state_block(static_cast<PyObject*>(module));
  if (block == nullptr) return;
  delete *block;
  *block = nullptr;
}

void count_namespace_change(const ModuleLifecycle& life) noexcept {
  if (life.instance == nullptr) return;
  ModuleState** block = state_block(life.instance);
  if (block != nullptr && *block != nullptr) {
    (*block)->names.count_change();
  } else if (life.detached_state != nullptr) {
    life.detached_state->names.count_change();
  }
}

void bind(PyObject* globals, PyObject* name, const Ref& value) { set_item(globals, name, value.get()); }

void bind_imported(PyObject* globals, const char* module, std::initializer_list<PyObject*> names) {
  for (PyObject* name : names) bind(globals, name, import_from(module, name));
}

void bind_functions(PyObject* module, const char* function_type_name, std::span<const FunctionSpec* const> specs) {
  // The first public function anchors the type's qualified name.
  const auto anchor =
      std::find_if(specs.begin(), specs.end(), [](const FunctionSpec* spec) { return spec->name[0] != '_'; });
  if (anchor == specs.end()) raise(PyExc_SystemError, "%s has no public function", function_type_name);
  ModuleState& state = **state_block(module);
  ready_function_type(state, module, function_type_name, (*anchor)->name);
  PyObject* globals = PyModule_GetDict(module);
  state.names.watch_namespace(globals);
  Ref module_name = getattr(module, "__name__"_name);
  for (const FunctionSpec* spec : specs)
    bind(globals, intern(spec->name).get(), make_function(*spec, state, globals, module_name.get()));
}

PyObject* create_module(ModuleLifecycle& life, PyObject* spec) {
  try {
    warn_on_version_mismatch(life.short_name);  // version_differences.hpp
    version_differences();                      // decided here, at the first import, for every later call
    read_plain_paths_switch();                  // likewise
    claim_interpreter(life);
    if (life.instance == nullptr) {
      life.instance = new_module_from_spec(spec).release();
    } else if (ModuleState** block = state_block(life.instance)) {
      // The import system forgets the state block of a module its create
      // step hands back and gives it a new one: keep the state, free the block.
      if (*block != nullptr) life.detached_state = *block;
      PyMem_Free(block);
    }
    return Py_NewRef(life.instance);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

int exec_module(ModuleLifecycle& life, PyObject* module) {
  try {
    attach_state(life, module);
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
  if (life.executed) {
    if (module == life.instance) return 0;  // re-imported: the namespace and state stay as they are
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

// The tests' switch of the plain twin (module.hpp).
extern "C" Py_EXPORTED_SYMBOL void tessaline_keep_plain_paths_only(int on) { tsl::keep_plain_paths_only(on != 0); }
