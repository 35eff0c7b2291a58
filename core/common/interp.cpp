#include "interp.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "names.hpp"

namespace tsl {

namespace {
constexpr std::size_t kMaxCallArgs = 16;
}

Ref getattr(PyObject* object, PyObject* name) { return check(PyObject_GetAttr(object, name)); }

void setattr(PyObject* object, PyObject* name, PyObject* value) {
  check_status(PyObject_SetAttr(object, name, value));
}

Ref call(PyObject* callable, Positional args, Keywords kwargs) {
  const std::size_t total = args.size() + kwargs.size();
  if (total > kMaxCallArgs) raise(PyExc_SystemError, "too many arguments for a native call");
  std::array<PyObject*, kMaxCallArgs> stack{};
  std::size_t i = 0;
  for (PyObject* arg : args) stack[i++] = arg;
  Ref kwnames;
  if (kwargs.size() != 0) {
    kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const Keyword& kw : kwargs) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(kw.name));
      stack[i++] = kw.value;
    }
  }
  return check(PyObject_Vectorcall(callable, stack.data(), args.size(), kwnames.get()));
}

Ref call_method(PyObject* object, PyObject* name, Positional args) {
  if (args.size() + 1 > kMaxCallArgs) raise(PyExc_SystemError, "too many arguments for a native call");
  std::array<PyObject*, kMaxCallArgs> stack{};
  stack[0] = object;
  std::size_t i = 1;
  for (PyObject* arg : args) stack[i++] = arg;
  return check(PyObject_VectorcallMethod(name, stack.data(), i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref import_module(PyObject* module) {
  PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);
  if (loaded != nullptr && loaded != Py_None) return Ref::own(loaded);
  if (PyErr_Occurred()) throw_python_error();
  return check(PyImport_Import(module));
}

Ref import_from(const char* module, PyObject* name) {
  Ref module_name = new_str(module);
  Ref fromlist = check(PyTuple_Pack(1, name));
  Ref imported = check(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, fromlist.get(), 0));
  if (PyObject* value = PyObject_GetAttr(imported.get(), name)) return Ref::steal(value);
  if (!pending_error_is(PyExc_AttributeError)) throw_python_error();
  PyErr_Clear();
  // Like the import statement: a submodule registered as "<module>.<name>" will do.
  Ref full_name = check(PyUnicode_FromFormat("%s.%U", module, name));
  PyObject* modules = PyImport_GetModuleDict();
  if (PyObject* sub = PyDict_GetItemWithError(modules, full_name.get())) return Ref::own(sub);
  if (PyErr_Occurred()) throw_python_error();
  raise(PyExc_ImportError, "cannot import name %S", name);
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) { check_status(PyDict_SetItem(dict, key, value)); }

namespace detail {

Ref enter_context(PyObject* manager) { return call_method(manager, "__enter__"_name); }

void exit_context_cleanly(PyObject* manager) { call_method(manager, "__exit__"_name, {Py_None, Py_None, Py_None}); }

void exit_context_with_error(PyObject* manager) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref type = Ref::own(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  PyObject* traceback_or_none = traceback ? traceback.get() : Py_None;
  if (is_true(call_method(manager, "__exit__"_name, {type.get(), error.get(), traceback_or_none}).get())) return;
  PyErr_SetRaisedException(error.release());
  throw_python_error();
}

}  // namespace detail

bool is_true(PyObject* object) { return check_status(PyObject_IsTrue(object)) == 1; }

Py_ssize_t length_of(PyObject* object) {
  const Py_ssize_t length = PyObject_Length(object);
  if (length < 0) throw_python_error();
  return length;
}

Ref new_str(const char* utf8) { return check(PyUnicode_FromString(utf8)); }
Ref new_float(double value) { return check(PyFloat_FromDouble(value)); }
Ref new_dict() { return check(PyDict_New()); }
Ref new_list() { return check(PyList_New(0)); }
Ref bool_ref(bool value) { return Ref::own(value ? Py_True : Py_False); }
Ref none_ref() { return Ref::own(Py_None); }

Ref format_plain(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::own(value);
  return check(PyObject_Format(value, nullptr));
}

Ref concat(Positional pieces) {
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0;
  for (PyObject* piece : pieces) {
    if (!PyUnicode_Check(piece)) raise(PyExc_TypeError, "can only concatenate str (not \"%.200s\")", Py_TYPE(piece)->tp_name);
    length += PyUnicode_GET_LENGTH(piece);
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(piece));
  }
  Ref joined = check(PyUnicode_New(length, widest));
  Py_ssize_t at = 0;
  for (PyObject* piece : pieces) {
    if (PyUnicode_CopyCharacters(joined.get(), at, piece, 0, PyUnicode_GET_LENGTH(piece)) < 0) throw_python_error();
    at += PyUnicode_GET_LENGTH(piece);
  }
  return joined;
}

void add_note_to_pending_error(PyObject* note) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  call_method(exc.get(), "add_note"_name, {note});  // a failing add_note replaces the error
  PyErr_SetRaisedException(exc.release());
}

}  // namespace tsl
