#include "path_methods.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "common/type_snapshot.hpp"
#include "native_fs.hpp"

namespace tsl::runvault {

namespace {

// Per process, all of it: these are pathlib's classes, as the interpreter
// (there is only one per process for this module) first showed them to us.
// The answers built on them depend on the path object alone, never on a
// module's namespace, so they are the same whichever module asks; the
// snapshot is kept true by the class's own version tag.
PyTypeObject* standard_path = nullptr;
PyTypeObject* standard_local_path = nullptr;  // the concrete class Path() makes here

// The local path class's method resolution order and a copy of each class's
// namespace (bar `object`, which cannot change), as at import. Comparing whole
// namespaces covers every method pathlib calls internally too (stat, open,
// _make_child_relpath, with_segments, ...), not only the ones the store names.
// A tuple of (class, namespace copy) pairs, kept for the life of the process.
PyObject* classes_at_import = nullptr;

TypeSnapshot local_path_snapshot;

bool namespace_unchanged(PyTypeObject* type, PyObject* copy) {
  Ref current_dict = Ref::steal(PyType_GetDict(type));
  PyObject* current = current_dict.get();
  if (current == nullptr || PyDict_GET_SIZE(current) != PyDict_GET_SIZE(copy)) return false;
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(copy, &position, &key, &value)) {
    PyObject* now = PyDict_GetItemWithError(current, key);
    if (now == nullptr) {
      if (PyErr_Occurred()) throw_python_error();
      return false;
    }
    if (now != value) return false;
  }
  return true;
}

bool local_path_class_unchanged(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  const Py_ssize_t count = PyTuple_GET_SIZE(classes_at_import);
  if (mro == nullptr || PyTuple_GET_SIZE(mro) != count + 1) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* at_import = PyTuple_GET_ITEM(classes_at_import, i);
    PyObject* base = PyTuple_GET_ITEM(at_import, 0);
    if (PyTuple_GET_ITEM(mro, i) != base) return false;
    if (!namespace_unchanged(reinterpret_cast<PyTypeObject*>(base), PyTuple_GET_ITEM(at_import, 1))) return false;
  }
  return true;
}

}  // namespace

void remember_standard_pathlib(PyObject* pathlib) {
  if (standard_path != nullptr) return;
  Ref path = getattr(pathlib, "Path"_name);
  standard_path = reinterpret_cast<PyTypeObject*>(path.release());
  if (!native_fs::available) return;
  Ref local = getattr(pathlib, "PosixPath"_name);
  PyObject* mro = reinterpret_cast<PyTypeObject*>(local.get())->tp_mro;
  const Py_ssize_t count = PyTuple_GET_SIZE(mro) - 1;  // all but `object`
  Ref classes = check(PyTuple_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* type = PyTuple_GET_ITEM(mro, i);
    Ref dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    Ref copy = check(PyDict_Copy(dict.get()));
    PyTuple_SET_ITEM(classes.get(), i, check(PyTuple_Pack(2, type, copy.get())).release());
  }
  classes_at_import = classes.release();
  standard_local_path = reinterpret_cast<PyTypeObject*>(local.release());
}

std::optional<std::string> local_path_of(PyObject* path) {
  PyTypeObject* type = Py_TYPE(path);
  if (type != standard_local_path || standard_local_path == nullptr) return std::nullopt;
  if (!local_path_snapshot.verified(type, local_path_class_unchanged)) return std::nullopt;
  Ref text = check(PyOS_FSPath(path));
  std::optional<std::string> native = native_fs::encode_name(text.get());
  if (!native || native->find('\0') != std::string::npos) return std::nullopt;
  return native;
}

bool is_pathlib_path(PyObject* path) { return standard_path != nullptr && PyObject_TypeCheck(path, standard_path); }

bool names_local_file(PyObject* path) {
  if (is_pathlib_path(path)) return true;
  Ref fspath = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(path)), "__fspath__"_name));
  if (fspath) return true;
  if (!pending_error_is(PyExc_AttributeError)) throw_python_error();
  PyErr_Clear();
  return false;
}

}  // namespace tsl::runvault
