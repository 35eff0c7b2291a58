// The argument checker shared by every native function. The checks run in a
// fixed order (count, keywords, completeness, conversion, types) and the first
// failure raises TypeError; the body never sees a bad argument.
#include <cstddef>

#include "error.hpp"
#include "function.hpp"
#include "interp.hpp"

namespace tsl {

namespace {

struct Shape {
  std::size_t params;
  // Length of the leading run of positional_or_keyword parameters; every parameter after that run
  // is bound as keyword-only.
  std::size_t positional;
  std::size_t optional_positional;  // trailing positional parameters with defaults
};

// The positional run is counted from the spec, and the number of optional ones is the defaults
// tuple's size clamped to that run: three positional parameters with a five-item tuple give
// optional 3.
Shape shape_of(NativeFunction* f) {
  const auto& params = function_spec(f).params;
  std::size_t positional = 0;
  while (positional < params.size() && params[positional].kind == ParamKind::positional_or_keyword) ++positional;
  std::size_t optional = 0;
  // No defaults tuple (null) leaves every positional parameter required.
  if (PyObject* defaults = function_defaults(f)) {
    optional = static_cast<std::size_t>(PyTuple_GET_SIZE(defaults));
    if (optional > positional) optional = positional;
  }
  return {params.size(), positional, optional};
}

const char* name_utf8(NativeFunction* f) {
  // The name is converted for the error messages; a failed conversion propagates instead of a
  // message with no name.
  const char* name = PyUnicode_AsUTF8(function_name(f));
  if (name == nullptr) throw_python_error();
  return name;
}

// `word` is "exactly", "at most" or "at least"; the plural "s" is dropped only when `number` is 1,
// so this gives "takes exactly 1 positional argument (2 given)".
[[noreturn]] void raise_count_error(NativeFunction* f, const char* word, std::size_t number, Py_ssize_t given) {
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name_utf8(f), word,
        static_cast<Py_ssize_t>(number), number == 1 ? "" : "s", given);
}

// These messages are fixed as a format plus the fragment that fills it (one
// format may serve several fragments), so the fragment is passed as a %s
// argument and the format stays that exact text; the message is the same as
// with the fragment written into the format.
void check_no_arguments(NativeFunction* f, Py_ssize_t nargs, PyObject* kwnames) {
  // Keywords are tested before the count, so a call with both positional and keyword arguments
  // reports the keywords.
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    raise(PyExc_TypeError, "%.200s() %s", name_utf8(f), "takes no keyword arguments");
  }
  if (nargs != 0) raise(PyExc_TypeError, "%.200s() %s (%zd given)", name_utf8(f), "takes no arguments", nargs);
}

// Parameter names are interned, so the first pass finds the usual interned key by pointer alone;
// the second compares contents. Returns `count` when no name matches.
std::size_t find_param(NativeFunction* f, PyObject* key, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (function_param_name(f, i) == key) return i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_Compare(function_param_name(f, i), key) == 0) return i;
  }
  return count;
}

// Null for kinds with no exact type test (real_number, anything), which check_type then lets
// through.
PyTypeObject* exact_type_of(Accepts accepts) {
  switch (accepts) {
    case Accepts::exactly_str:
    case Accepts::exactly_str_or_none: return &PyUnicode_Type;
    case Accepts::exactly_dict:
    case Accepts::exactly_dict_or_none: return &PyDict_Type;
    case Accepts::exactly_list: return &PyList_Type;
    default: return nullptr;
  }
}

bool accepts_none(Accepts accepts) {
  return accepts == Accepts::exactly_str_or_none || accepts == Accepts::exactly_dict_or_none;
}

// The test is on the exact type, so a subclass instance is refused too, with a note saying so;
// None passes only for the _or_none kinds.
void check_type(const Param& param, PyObject* value) {
  PyTypeObject* expected = exact_type_of(param.accepts);
  if (expected == nullptr || Py_IS_TYPE(value, expected)) return;
  if (value == Py_None && accepts_none(param.accepts)) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param.name,
               expected->tp_name, Py_TYPE(value)->tp_name);
  if (PyObject_TypeCheck(value, expected)) {
    Ref note = check(PyUnicode_FromFormat(
        "Instances of subclasses of built-in types are refused by this strict type test; pass exactly a %s.",
        expected->tp_name));
    add_note_to_pending_error(note.get());
  }
  throw_python_error();
}

}  // namespace

// Fills call.args_, one slot per declared parameter by index, in the order of the numbered steps;
// a slot left empty means no value yet.
void bind_arguments(Invocation& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NativeFunction* f = call.function();
  const auto& params = function_spec(f).params;
  const Shape shape = shape_of(f);
  if (shape.params == 0) return check_no_arguments(f, nargs, kwnames);

  // 1. Positional count.
  if (static_cast<std::size_t>(nargs) > shape.positional) {
    // With any positional default the limit reads "at most": two positional parameters and three
    // arguments give "takes at most 2 positional arguments (3 given)".
    raise_count_error(f, shape.optional_positional ? "at most" : "exactly", shape.positional, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) call.args_[static_cast<std::size_t>(i)] = Ref::own(args[i]);

  // 2. Keywords, in the caller's order.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values follow the positional ones in `args`, so keyword k is args[nargs + k].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", name_utf8(f));
    const std::size_t i = find_param(f, key, shape.params);
    if (i == shape.params) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_utf8(f), key);
    // A slot filled already, by a positional argument or an earlier keyword, makes this a
    // duplicate.
    if (call.args_[i]) raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_utf8(f), key);
    call.args_[i] = Ref::own(args[nargs + k]);
  }

  // 3. Completeness, then the defaults.
  const std::size_t first_optional = shape.positional - shape.optional_positional;
  for (std::size_t i = static_cast<std::size_t>(nargs); i < shape.positional; ++i) {
    if (call.args_[i]) continue;
    if (i < first_optional) {
      // "given" is the index of the first missing slot: with three positional, one optional and
      // one argument, slot 1 is missing and the message is "takes at least 2 positional arguments
      // (1 given)".
      raise_count_error(f, shape.optional_positional ? "at least" : "exactly", first_optional,
                        static_cast<Py_ssize_t>(i));
    }
    // Defaults line up with the optional slots from the front: in that example slot 2 takes
    // defaults[0].
    call.args_[i] = Ref::own(PyTuple_GET_ITEM(function_defaults(f), i - first_optional));
  }
  for (std::size_t i = shape.positional; i < shape.params; ++i) {
    if (call.args_[i]) continue;
    PyObject* kwdefaults = function_kwdefaults(f);
    PyObject* value = kwdefaults ? PyDict_GetItemWithError(kwdefaults, function_param_name(f, i)) : nullptr;
    if (value == nullptr) {
      // A null from the lookup is either a missing key or a lookup error; only the first becomes
      // the "needs keyword-only argument" message.
      if (PyErr_Occurred()) throw_python_error();
      raise(PyExc_TypeError, "%s() needs keyword-only argument %U", name_utf8(f), function_param_name(f, i));
    }
    call.args_[i] = Ref::own(value);
  }

  // 4. Conversions, then the exact type tests, in declaration order.
  for (std::size_t i = 0; i < shape.params; ++i) {
    if (params[i].accepts != Accepts::real_number) continue;
    PyObject* value = call.args_[i].get();
    // Only values that are not exactly float are converted, so an int 3 becomes the float 3.0 and
    // a float subclass becomes a plain float.
    if (PyFloat_CheckExact(value)) continue;
    const double converted = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, so only a pending exception marks failure.
    if (converted == -1.0 && PyErr_Occurred()) throw_python_error();
    call.args_[i] = new_float(converted);
  }
  // The type tests run after every slot is filled and converted; the first parameter in
  // declaration order that fails raises.
  for (std::size_t i = 0; i < shape.params; ++i) check_type(params[i], call.args_[i].get());
}

}  // namespace tsl
