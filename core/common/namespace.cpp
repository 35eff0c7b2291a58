#include "namespace.hpp"

#include "error.hpp"

namespace tsl {

Ref find_name(PyObject* globals, PyObject* name) {
  if (PyObject* value = PyDict_GetItemWithError(globals, name)) return Ref::own(value);
  if (PyErr_Occurred()) throw_python_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    if (PyObject* value = PyDict_GetItemWithError(builtins, name)) return Ref::own(value);
    if (PyErr_Occurred()) throw_python_error();
  }
  return {};
}

Ref lookup_name(PyObject* globals, PyObject* name) {
  if (Ref value = find_name(globals, name)) return value;
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

void assign_name(PyObject* globals, PyObject* name, PyObject* value) {
  check_status(PyDict_SetItem(globals, name, value));
}

}  // namespace tsl
