// The one way native code calls into the interpreter. Every function here may
// run arbitrary Python code: borrowed references held across such a call must
// be owned by someone who cannot change (an argument, a Ref).
#pragma once

#include <Python.h>

#include <initializer_list>

#include "error.hpp"
#include "ref.hpp"

namespace tsl {

struct Keyword {
  PyObject* name;  // interned str
  PyObject* value;
};

using Positional = std::initializer_list<PyObject*>;
using Keywords = std::initializer_list<Keyword>;

Ref getattr(PyObject* object, PyObject* name);
void setattr(PyObject* object, PyObject* name, PyObject* value);

Ref call(PyObject* callable, Positional args = {}, Keywords kwargs = {});
Ref call_method(PyObject* object, PyObject* name, Positional args = {});

// `from <module> import <name>`, with the interpreter's import machinery and
// the message "cannot import name %S" when the name is missing.
Ref import_from(const char* module, PyObject* name);
// `import <module>` of a top-level module: the one already in sys.modules,
// else the import machinery's.
Ref import_module(PyObject* module);

void set_item(PyObject* dict, PyObject* key, PyObject* value);
// Iterates `iterable`, calling `visit(item)` for each item (borrowed for the call).
template <typename Visit>
void for_each(PyObject* iterable, Visit&& visit);

// The `with` statement: enters `manager`, runs `body(entered_value)`, and
// leaves through __exit__ with the exception that body raised, if any. An
// exception that __exit__ does not suppress goes on. The methods are called
// without making bound method objects; a manager without __exit__ fails on
// leaving rather than on entering.
template <typename Body>
void with_context(PyObject* manager, Body&& body);

bool is_true(PyObject* object);
Py_ssize_t length_of(PyObject* object);
Ref new_str(const char* utf8);
Ref new_float(double value);
Ref new_dict();
Ref new_list();
Ref bool_ref(bool value);
Ref none_ref();

// format(value, "") as a str.
Ref format_plain(PyObject* value);
// Concatenation of str pieces, in one allocation.
Ref concat(Positional pieces);

// Appends `note` to the pending exception through its add_note method.
void add_note_to_pending_error(PyObject* note);

template <typename Visit>
void for_each(PyObject* iterable, Visit&& visit) {
  Ref iterator = check(PyObject_GetIter(iterable));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    Ref held = Ref::steal(item);
    visit(held.get());
  }
  if (PyErr_Occurred()) throw_python_error();
}

namespace detail {
Ref enter_context(PyObject* manager);
void exit_context_cleanly(PyObject* manager);
// Call from a catch block with the body's exception pending; rethrows it
// unless __exit__ suppresses it.
void exit_context_with_error(PyObject* manager);
}  // namespace detail

template <typename Body>
void with_context(PyObject* manager, Body&& body) {
  Ref entered = detail::enter_context(manager);
  try {
    body(entered.get());
  } catch (const PythonError&) {
    detail::exit_context_with_error(manager);
    return;
  }
  detail::exit_context_cleanly(manager);
}

}  // namespace tsl
