// The store's gates: what each fast path rests on, and the standard objects
// it is measured against.
#include "gates.hpp"

#include <utility>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "standard_json.hpp"
#include "state.hpp"

namespace tsl::runvault {

namespace {

PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

StandardObjects& standard_of(const Invocation& in) { return state_of(in).standard; }
NamespaceWatch& watch_of(const Invocation& in) { return in.module_state().names; }

// Each class of the local path class's method resolution order with a copy of
// its namespace, as at import. Comparing whole namespaces covers every method
// pathlib calls internally too (stat, open, _make_child_relpath,
// with_segments, ...), not only the ones the store names.
Ref classes_with_namespaces(PyTypeObject* local) {
  PyObject* mro = local->tp_mro;
  const Py_ssize_t count = PyTuple_GET_SIZE(mro) - 1;  // all but `object`
  Ref classes = check(PyTuple_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* type = PyTuple_GET_ITEM(mro, i);
    Ref dict = check(PyType_GetDict(as_type(type)));
    Ref copy = check(PyDict_Copy(dict.get()));
    PyTuple_SET_ITEM(classes.get(), i, check(PyTuple_Pack(2, type, copy.get())).release());
  }
  return classes;
}

bool namespace_unchanged(PyTypeObject* type, PyObject* copy) {
  Ref current_dict = Ref::steal(PyType_GetDict(type));
  PyObject* current = current_dict.get();
  if (current == nullptr || PyDict_GET_SIZE(current) != PyDict_GET_SIZE(copy)) return false;
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(copy, &position, &key, &value)) {
    if (PyDict_GetItemWithError(current, key) != value) return false;
  }
  return true;
}

// The local path class and its bases hold what they held at import; the
// answer rests on the class's version tag, which any change to it or to a
// base renews.
bool local_path_class_unchanged(Gate::Basis& basis, const StandardObjects& standard) {
  PyTypeObject* local = as_type(standard.local_path_class.get());
  PyObject* classes = standard.local_path_classes.get();
  PyObject* mro = local->tp_mro;
  const Py_ssize_t count = PyTuple_GET_SIZE(classes);
  if (mro == nullptr || PyTuple_GET_SIZE(mro) != count + 1) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* at_import = PyTuple_GET_ITEM(classes, i);
    PyObject* base = PyTuple_GET_ITEM(at_import, 0);
    if (PyTuple_GET_ITEM(mro, i) != base) return false;
    if (!namespace_unchanged(as_type(base), PyTuple_GET_ITEM(at_import, 1))) return false;
  }
  return basis.rest_on_class(local);
}

// hashlib.sha256 as the namespace reaches it, read from the module's dict
// (the standard hashlib has no __getattr__ to run).
PyObject* namespace_sha256(Gate::Basis& basis, const Invocation& in, const StandardObjects& standard) {
  PyObject* hashlib = PyDict_GetItemWithError(in.globals(), "hashlib"_name);
  if (hashlib == nullptr || hashlib != standard.hashlib.get()) return nullptr;
  PyObject* hashlib_dict = PyModule_GetDict(hashlib);
  if (!basis.rest_on_dict(hashlib_dict)) return nullptr;
  return PyDict_GetItemWithError(hashlib_dict, "sha256"_name);
}

// Whether the namespace binds each of `functions` to the module's own
// function, kept by a gate: a rebinding there closes it.
bool holds_own_functions(Gate::Basis& basis, const Invocation& in, OwnFunctions functions) {
  return basis.rest_on_dict(in.globals()) && binds_own_functions(in, functions);
}

}  // namespace

void remember_standard_objects(StandardObjects& standard, PyObject* hashlib, PyObject* pathlib,
                               bool native_file_calls) {
  standard.hashlib = Ref::own(hashlib);
  standard.sha256 = getattr(hashlib, "sha256"_name);
  standard.path_class = getattr(pathlib, "Path"_name);
  if (!native_file_calls) return;
  Ref local = getattr(pathlib, "PosixPath"_name);
  standard.local_path_classes = classes_with_namespaces(as_type(local.get()));
  standard.local_path_class = std::move(local);
}

PyObject* standard_sha256(const Invocation& in) {
  const StandardObjects& standard = standard_of(in);
  const bool open = state_of(in).gates.identity.open(watch_of(in), [&](Gate::Basis& basis) {
    // A rebinding of json or hashlib in the namespace closes the gate.
    if (!standard.hashlib || !basis.rest_on_dict(in.globals())) return false;
    PyObject* json = PyDict_GetItemWithError(in.globals(), "json"_name);
    return json != nullptr && verify_standard_json_dumps(basis, json) &&
           namespace_sha256(basis, in, standard) == standard.sha256.get();
  });
  return open ? standard.sha256.get() : nullptr;
}

bool native_file_calls_serve(const Invocation& in, PyObject* path) {
  const StandardObjects& standard = standard_of(in);
  if (!standard.local_path_class || Py_TYPE(path) != as_type(standard.local_path_class.get())) return false;
  return state_of(in).gates.local_path.open(
      watch_of(in), [&](Gate::Basis& basis) { return local_path_class_unchanged(basis, standard); });
}

bool own_lookup_in_namespace(const Invocation& in) {
  return state_of(in).gates.own_lookup.open(watch_of(in), [&](Gate::Basis& basis) {
    return holds_own_functions(basis, in, {{"_find_simulation_file"_name, &find_simulation_file}});
  });
}

bool own_removal_in_namespace(const Invocation& in) {
  return state_of(in).gates.own_removal.open(watch_of(in), [&](Gate::Basis& basis) {
    return holds_own_functions(basis, in,
                               {{"delete_simulation_result"_name, &delete_simulation_result},
                                {"_find_simulation_file"_name, &find_simulation_file}});
  });
}

bool s3_requests_serve(const Invocation& in, PyObject* file_system) {
  PyTypeObject* type = Py_TYPE(file_system);
  return state_of(in).gates.s3_requests.open(watch_of(in), type, [&](Gate::Basis&) {
    return find_on_type(type, "_call_s3"_name) && find_on_type(type, "_ls"_name) && find_on_type(type, "_lsdir"_name);
  });
}

}  // namespace tsl::runvault
