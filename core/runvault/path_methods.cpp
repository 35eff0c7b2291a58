#include "path_methods.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

namespace tsl::runvault {

namespace {

PyTypeObject* standard_path = nullptr;
PyObject* standard_write_bytes = nullptr;
PyObject* standard_replace = nullptr;

// A plain function in a class's namespace is what the class attribute gives.
bool type_attribute_is(PyTypeObject* type, PyObject* name, PyObject* expected) {
  Ref found = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return found.get() == expected;
}

}  // namespace

void remember_standard_pathlib(PyObject* pathlib) {
  if (standard_path != nullptr) return;
  Ref path = getattr(pathlib, "Path"_name);
  standard_write_bytes = getattr(path.get(), "write_bytes"_name).release();
  standard_replace = getattr(path.get(), "replace"_name).release();
  standard_path = reinterpret_cast<PyTypeObject*>(path.release());
}

bool renames_locally(PyObject* file_path) {
  if (standard_path == nullptr || !PyObject_TypeCheck(file_path, standard_path)) return false;
  PyTypeObject* type = Py_TYPE(file_path);
  return type_attribute_is(type, "write_bytes"_name, standard_write_bytes) &&
         type_attribute_is(type, "replace"_name, standard_replace);
}

}  // namespace tsl::runvault
