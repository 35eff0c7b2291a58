// What `json.dumps(data, sort_keys=True)` reaches, and how each part of it is
// recognised as the standard one:
//
//   json.dumps            the function object bound in the module the caller's
//                         namespace names `json`;
//   JSONEncoder           read from dumps' own globals at every call, then
//                         instantiated (type.__call__, JSONEncoder.__init__),
//                         its `encode` and `iterencode` looked up on the class,
//                         separators read from class attributes;
//   c_make_encoder,       read from json.encoder's globals by iterencode: the C
//   encode_basestring_ascii encoder writes floats and ints with the types' own
//   INFINITY              repr, so builtins `float` and INFINITY matter only
//                         when c_make_encoder is gone (then this is not standard);
//   isinstance, str,      builtins that encode and iterencode use.
//   list, tuple, float
//
// Names bound when this module was imported prove nothing: json.dumps may have
// been wrapped before. A Python function is recognised by what it is: an exact
// function object without a closure whose globals are the namespace of a module
// named `json` (or `json.encoder`), whose code object has the expected qualified
// name and was compiled from that module's own __file__. Only code run inside
// that very module's namespace can make such a function, and json's own source
// is the one that does. A C function is recognised by its method-table name and
// the module it belongs to (`_json`, `builtins`), a C class by its full name and
// module, and by every attribute of its class dict being a C-level one.
//
// The answer rests on json's and json.encoder's namespaces, the builtins, the
// classes' dicts and dumps' keyword defaults, on both classes' version tags,
// and on the functions' code and defaults (attributes a caller can replace
// without touching any dict): the gate keeps it while none of them changes.
#include "standard_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/names.hpp"

namespace tsl::runvault {

namespace {

// What one verification rests its answer on, and the functions it has found.
struct Verification {
  Gate::Basis& basis;
  PyObject* dumps = nullptr;
  PyObject* encode = nullptr;
  PyObject* iterencode = nullptr;
};

// Every lookup below reads dicts with str keys: no Python code runs, and a
// failure (only a memory error is possible) just means "not standard".
PyObject* item(PyObject* dict, PyObject* key) {
  if (dict == nullptr || !PyDict_Check(dict)) return nullptr;
  return PyDict_GetItemWithError(dict, key);
}

bool is_text(PyObject* value, const char* text) {
  return value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

bool is_module_named(PyObject* module, const char* name) {
  return module != nullptr && PyModule_CheckExact(module) &&
         is_text(item(PyModule_GetDict(module), "__name__"_name), name);
}

// See the top of the file for why this identifies the genuine function.
bool is_module_function(PyObject* function, const char* module_name, const char* qualname) {
  if (function == nullptr || !PyFunction_Check(function) || Py_TYPE(function) != &PyFunction_Type) return false;
  if (PyFunction_GET_CLOSURE(function) != nullptr) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(function);
  if (!is_text(item(globals, "__name__"_name), module_name)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
  PyObject* file = item(globals, "__file__"_name);
  return is_text(code->co_qualname, qualname) && file != nullptr && PyUnicode_CheckExact(file) &&
         PyUnicode_Compare(code->co_filename, file) == 0;
}

bool is_c_function(PyObject* function, const char* name, const char* module_name) {
  if (function == nullptr || Py_TYPE(function) != &PyCFunction_Type) return false;
  auto* c_function = reinterpret_cast<PyCFunctionObject*>(function);
  return std::strcmp(c_function->m_ml->ml_name, name) == 0 &&
         is_module_named(PyCFunction_GET_SELF(function), module_name);
}

bool has_plain_bases(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  return Py_TYPE(type) == &PyType_Type && mro != nullptr && PyTuple_GET_SIZE(mro) == 2 &&
         PyTuple_GET_ITEM(mro, 1) == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

bool keyword_defaults_are(PyObject* kwdefaults, std::initializer_list<std::pair<PyObject*, PyObject*>> expected) {
  if (kwdefaults == nullptr || !PyDict_CheckExact(kwdefaults) ||
      PyDict_GET_SIZE(kwdefaults) != static_cast<Py_ssize_t>(expected.size())) {
    return false;
  }
  for (const auto& [key, value] : expected) {
    if (item(kwdefaults, key) != value) return false;
  }
  return true;
}

bool verify_dumps(Verification& v, PyObject* json_dict) {
  PyObject* dumps = item(json_dict, "dumps"_name);
  if (!is_module_function(dumps, "json", "dumps") || PyFunction_GET_DEFAULTS(dumps) != nullptr) return false;
  PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(dumps);
  if (!keyword_defaults_are(kwdefaults, {{"skipkeys"_name, Py_False},
                                         {"ensure_ascii"_name, Py_True},
                                         {"check_circular"_name, Py_True},
                                         {"allow_nan"_name, Py_True},
                                         {"cls"_name, Py_None},
                                         {"indent"_name, Py_None},
                                         {"separators"_name, Py_None},
                                         {"default"_name, Py_None},
                                         {"sort_keys"_name, Py_False}})) {
    return false;
  }
  if (!v.basis.rest_on_dict(json_dict) || !v.basis.rest_on_dict(PyFunction_GET_GLOBALS(dumps)) ||
      !v.basis.rest_on_dict(kwdefaults)) {
    return false;
  }
  v.basis.rest_on_function(dumps);
  v.dumps = dumps;
  return true;
}

// The class dict holds what json.encoder defines and nothing else: an added
// __getattribute__, __new__ or instance-level override would change encoding.
bool verify_encoder_class(Verification& v, PyObject* encoder_class) {
  if (encoder_class == nullptr || !PyType_Check(encoder_class)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(encoder_class);
  if (!has_plain_bases(type)) return false;
  Ref owned_dict = Ref::steal(PyType_GetDict(type));
  if (!owned_dict) return PyErr_Clear(), false;
  PyObject* dict = owned_dict.get();
  // 3.13 also records where the class starts and which attributes its
  // methods assign (__firstlineno__, __static_attributes__): facts, not code.
  static constexpr const char* kKnown[] = {"__module__", "__doc__",     "item_separator",  "key_separator",
                                           "__init__",   "default",     "encode",          "iterencode",
                                           "__dict__",   "__weakref__", "__firstlineno__", "__static_attributes__"};
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  bool known = true;
  while (known && PyDict_Next(dict, &position, &key, &value)) {
    known = false;
    for (const char* name : kKnown) known = known || is_text(key, name);
  }
  const bool standard = known && is_text(item(dict, "item_separator"_name), ", ") &&
                        is_text(item(dict, "key_separator"_name), ": ") &&
                        is_module_function(item(dict, "__init__"_name), "json.encoder", "JSONEncoder.__init__") &&
                        is_module_function(item(dict, "encode"_name), "json.encoder", "JSONEncoder.encode") &&
                        is_module_function(item(dict, "iterencode"_name), "json.encoder", "JSONEncoder.iterencode") &&
                        v.basis.rest_on_dict(dict);
  if (!standard) return false;
  v.encode = item(dict, "encode"_name);
  v.iterencode = item(dict, "iterencode"_name);
  for (PyObject* function : {item(dict, "__init__"_name), v.encode, v.iterencode}) v.basis.rest_on_function(function);
  return v.basis.rest_on_class(type);
}

// _json's encoder class, with nothing but C-level attributes in its dict. A
// class defined in Python has its bare name as tp_name; only a C class gets
// the dotted name its spec gives.
bool verify_c_encoder_class(Verification& v, PyObject* c_encoder) {
  if (c_encoder == nullptr || !PyType_Check(c_encoder)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(c_encoder);
  if (!has_plain_bases(type) || std::strcmp(type->tp_name, "_json.Encoder") != 0) return false;
  Ref owned_dict = Ref::steal(PyType_GetDict(type));
  if (!owned_dict) return PyErr_Clear(), false;
  PyObject* dict = owned_dict.get();
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  bool c_level = true;
  while (c_level && PyDict_Next(dict, &position, &key, &value)) {
    PyTypeObject* kind = Py_TYPE(value);
    c_level = kind == &PyWrapperDescr_Type || kind == &PyMethodDescr_Type || kind == &PyMemberDescr_Type ||
              kind == &PyGetSetDescr_Type || kind == &PyCFunction_Type || PyUnicode_CheckExact(value) ||
              value == Py_None;
  }
  const bool standard = c_level && v.basis.rest_on_dict(dict);
  return standard && v.basis.rest_on_class(type);
}

bool verify_encoder_module(Verification& v, PyObject* encoder_globals) {
  PyObject* infinity = item(encoder_globals, "INFINITY"_name);
  return verify_c_encoder_class(v, item(encoder_globals, "c_make_encoder"_name)) &&
         is_c_function(item(encoder_globals, "encode_basestring_ascii"_name), "encode_basestring_ascii", "_json") &&
         infinity != nullptr && PyFloat_CheckExact(infinity) && std::isinf(PyFloat_AS_DOUBLE(infinity)) &&
         PyFloat_AS_DOUBLE(infinity) > 0 && v.basis.rest_on_dict(encoder_globals);
}

bool verify_builtins(Verification& v, PyObject* function) {
  PyObject* builtins = reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
  return is_c_function(item(builtins, "isinstance"_name), "isinstance", "builtins") &&
         item(builtins, "str"_name) == reinterpret_cast<PyObject*>(&PyUnicode_Type) &&
         item(builtins, "list"_name) == reinterpret_cast<PyObject*>(&PyList_Type) &&
         item(builtins, "tuple"_name) == reinterpret_cast<PyObject*>(&PyTuple_Type) &&
         item(builtins, "float"_name) == reinterpret_cast<PyObject*>(&PyFloat_Type) && v.basis.rest_on_dict(builtins);
}

bool verify(Verification& v, PyObject* json) {
  if (!PyModule_CheckExact(json)) return false;
  if (!verify_dumps(v, PyModule_GetDict(json))) return false;
  PyObject* encoder_class = item(PyFunction_GET_GLOBALS(v.dumps), "JSONEncoder"_name);
  if (!verify_encoder_class(v, encoder_class)) return false;
  return verify_encoder_module(v, PyFunction_GET_GLOBALS(v.iterencode)) && verify_builtins(v, v.encode) &&
         verify_builtins(v, v.iterencode);
}

}  // namespace

bool verify_standard_json_dumps(Gate::Basis& basis, PyObject* json) {
  Verification verification{basis};
  return verify(verification, json);
}

}  // namespace tsl::runvault
