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

// A special method as the interpreter finds it: on the type of `object`
// (its MRO), never on the instance, bound to `object` through the
// descriptor protocol. Empty when the type has no such attribute; an error
// raised by the descriptor goes on. `object` is borrowed and must outlive
// the result.
class KeptLookup;
class NamespaceWatch;
struct ModuleState;

// The attribute `name` of the first class in the MRO of `type` that has it,
// read from the class dicts alone (no metaclass, no __getattr__). Looking a
// str key up in a dict runs no Python code.
Ref find_on_type(PyTypeObject* type, PyObject* name);

// Where a module keeps what a special method lookup found (common/gate.hpp).
struct KeptSpecialMethod {
  KeptLookup* lookup = nullptr;
  NamespaceWatch* watch = nullptr;
};

class SpecialMethod {
 public:
  static SpecialMethod lookup(PyObject* object, PyObject* name, KeptSpecialMethod kept = {});

  explicit operator bool() const noexcept { return static_cast<bool>(callable_); }
  Ref call(Positional args = {}) const;

 private:
  Ref callable_;
  // Set when `callable_` is a method descriptor (a plain function, a method
  // of a C type) left unbound: it is called with the object in front, which
  // is what binding would do, without making a bound method per call.
  PyObject* self_ = nullptr;
};

// The `with` statement: looks __enter__ and __exit__ up on the manager's type
// (both before entering, with the interpreter's TypeError when one is
// missing), enters, runs `body(entered_value)`, and leaves through __exit__
// with the exception that body raised, if any. An exception that __exit__
// does not suppress goes on. The lookups are kept in `state`, when given.
template <typename Body>
void with_context(ModuleState* state, PyObject* manager, Body&& body);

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
// The methods of one manager, looked up as the `with` statement does.
class ContextMethods {
 public:
  ContextMethods(PyObject* manager, ModuleState* state);
  Ref enter() const { return enter_.call(); }
  void exit_cleanly() const;
  // Call from a catch block with the body's exception pending; rethrows it
  // unless __exit__ suppresses it.
  void exit_with_error() const;

 private:
  SpecialMethod enter_;
  SpecialMethod exit_;
};
}  // namespace detail

template <typename Body>
void with_context(ModuleState* state, PyObject* manager, Body&& body) {
  const detail::ContextMethods methods(manager, state);
  Ref entered = methods.enter();
  try {
    body(entered.get());
  } catch (const PythonError&) {
    methods.exit_with_error();
    return;
  }
  methods.exit_cleanly();
}

}  // namespace tsl
