/*
 * Implements the interpreter helpers: each wraps a C API call and turns a failure result into a
 * thrown error through check, check_status or throw_python_error. Calls go through vectorcall,
 * with ArgumentStack putting the receiver, positional and keyword values in one array and the
 * keyword names in a separate tuple. Special methods are found on the type's MRO, through a
 * module's kept lookup when there is one, and method descriptors stay unbound until called.
 * ContextMethods uses them to run a with block, with the body's error shown as the handled one
 * while __exit__ runs.
 */
#include "interp.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "gate.hpp"
#include "module.hpp"
#include "names.hpp"
#include "version_differences.hpp"

namespace tsl {

Ref getattr(PyObject* object, PyObject* name) { return check(PyObject_GetAttr(object, name)); }

void setattr(PyObject* object, PyObject* name, PyObject* value) { check_status(PyObject_SetAttr(object, name, value)); }

namespace {

// Lays `self` (when given) and `args` out as a vectorcall argument stack: in
// place for the usual few, on the heap for more, so no call has a limit.
class ArgumentStack {
 public:
  // The stack never grows after construction, so `extra` must reserve room for every later push.
  // With self, 2 args and 15 extra the size is 18, over 16, so items_ points into spilled_.
  ArgumentStack(PyObject* self, Positional args, std::size_t extra = 0) {
    const std::size_t size = (self != nullptr) + args.size() + extra;
    if (size > kInPlace) spilled_.resize(size);
    items_ = size > kInPlace ? spilled_.data() : in_place_.data();
    if (self != nullptr) items_[size_++] = self;
    for (PyObject* arg : args) items_[size_++] = arg;
  }
  // Copying is refused because items_ may point into this object's own in_place_ array, which a
  // copy would keep pointing at.
  ArgumentStack(const ArgumentStack&) = delete;
  ArgumentStack& operator=(const ArgumentStack&) = delete;
  void push(PyObject* item) { items_[size_++] = item; }
  PyObject* const* data() const { return items_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInPlace = 16;
  std::array<PyObject*, kInPlace> in_place_{};
  std::vector<PyObject*> spilled_;
  PyObject** items_;
  std::size_t size_ = 0;
};

}  // namespace

// Keyword values go after the positionals on the stack, and their names go into a tuple in the
// same order. The count passed to vectorcall covers the positionals alone, as the protocol
// requires. With no keywords, kwnames stays empty and null is passed.
Ref call(PyObject* callable, Positional args, Keywords kwargs) {
  ArgumentStack stack(nullptr, args, kwargs.size());
  Ref kwnames;
  if (kwargs.size() != 0) {
    kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const Keyword& kw : kwargs) {
      // PyTuple_SET_ITEM steals a reference, so the borrowed name gets a new one first.
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(kw.name));
      stack.push(kw.value);
    }
  }
  return check(PyObject_Vectorcall(callable, stack.data(), args.size(), kwnames.get()));
}

Ref call_method(PyObject* object, PyObject* name, Positional args) {
  ArgumentStack stack(object, args);
  // The object is the first item of the stack, the receiver on which PyObject_VectorcallMethod
  // looks `name` up, and the count includes it.
  return check(PyObject_VectorcallMethod(name, stack.data(), stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Walks tp_mro in order and returns a new reference to the first hit; a type without an MRO finds
// nothing. Each class dict comes back as a new reference and is held while it is searched. A null
// from the dict means missing unless an error is set, which is rethrown.
Ref find_on_type(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  const Py_ssize_t count = mro != nullptr ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) return Ref::own(found);
    if (PyErr_Occurred()) throw_python_error();
  }
  return {};
}

SpecialMethod SpecialMethod::lookup(PyObject* object, PyObject* name, KeptSpecialMethod kept) {
  SpecialMethod method;
  PyTypeObject* type = Py_TYPE(object);
  // With a kept lookup, the module's cache may answer for this type; the lambda is the MRO walk it
  // falls back on.
  Ref found = kept.lookup != nullptr
                  ? kept.lookup->find(*kept.watch, type, [&](PyTypeObject* t) { return find_on_type(t, name); })
                  : find_on_type(type, name);
  if (!found) return method;
  // There are three outcomes. A non-descriptor is kept as it is. A method descriptor stays
  // unbound, with self_ set so that call puts the object first. Any other descriptor is bound now
  // with the object and its type, and an error from binding is thrown.
  descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
  if (bind == nullptr) {
    method.callable_ = std::move(found);
  } else if (PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    method.callable_ = std::move(found);
    method.self_ = object;
  } else {
    method.callable_ = check(bind(found.get(), object, reinterpret_cast<PyObject*>(type)));
  }
  return method;
}

Ref SpecialMethod::call(Positional args) const {
  // When self_ is set it goes before args, which is what binding the descriptor would have passed.
  ArgumentStack stack(self_, args);
  return check(PyObject_Vectorcall(callable_.get(), stack.data(), stack.size(), nullptr));
}

Ref import_module(PyObject* module) {
  PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);
  // A None entry in sys.modules counts as absent, so the module goes through PyImport_Import.
  if (loaded != nullptr && loaded != Py_None) return Ref::own(loaded);
  if (PyErr_Occurred()) throw_python_error();
  return check(PyImport_Import(module));
}

Ref import_from(const char* module, PyObject* name) {
  Ref module_name = new_str(module);
  Ref fromlist = check(PyTuple_Pack(1, name));
  // A non-empty fromlist makes the import return the named module itself rather than its top-level
  // package. Level 0 makes the import absolute.
  Ref imported = check(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, fromlist.get(), 0));
  if (PyObject* value = PyObject_GetAttr(imported.get(), name)) return Ref::steal(value);
  // Only an AttributeError falls through to the submodule check; any other error propagates.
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

namespace {

// The module's kept lookup of one of the two methods, when there is a module.
KeptSpecialMethod kept(ModuleState* state, KeptLookup ContextMethodLookups::* which) {
  // With no module state, the empty result makes SpecialMethod::lookup walk the MRO on every call.
  if (state == nullptr) return {};
  return {&(state->context_methods.*which), &state->names};
}

class HandledErrorScope {
 public:
  // outer_ owns the exception that was being handled before, possibly null for none. The
  // destructor puts it back, but only while may_call_interpreter() holds.
  explicit HandledErrorScope(PyObject* error) noexcept : outer_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(error);
  }
  ~HandledErrorScope() {
    if (may_call_interpreter()) PyErr_SetHandledException(outer_.get());
  }
  HandledErrorScope(const HandledErrorScope&) = delete;
  HandledErrorScope& operator=(const HandledErrorScope&) = delete;

 private:
  Ref outer_;
};

}  // namespace

// Looked up in the running version's order, each refused as that version
// refuses it (version_differences.hpp).
ContextMethods::ContextMethods(PyObject* manager, ModuleState* state) {
  // Each lookup throws as soon as its method is missing, so the order decides which missing name a
  // manager lacking both is reported for.
  const auto look_up_enter = [&] {
    enter_ = SpecialMethod::lookup(manager, "__enter__"_name, kept(state, &ContextMethodLookups::enter));
    if (!enter_) raise_not_a_context_manager(manager, "__enter__");
  };
  const auto look_up_exit = [&] {
    exit_ = SpecialMethod::lookup(manager, "__exit__"_name, kept(state, &ContextMethodLookups::exit));
    if (!exit_) raise_not_a_context_manager(manager, "__exit__");
  };
  if (version_differences().with_looks_up_exit_first) {
    look_up_exit();
    look_up_enter();
  } else {
    look_up_enter();
    look_up_exit();
  }
}

// On a clean exit __exit__'s result is ignored; only an error it raises matters, and that
// propagates from call.
void ContextMethods::exit_cleanly() const { exit_.call({Py_None, Py_None, Py_None}); }

void ContextMethods::exit_with_error() const {
  // Taking the exception off leaves none pending while __exit__ runs. Its type and traceback come
  // from the instance, with None standing in for a missing traceback.
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref type = Ref::own(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  PyObject* traceback_or_none = traceback ? traceback.get() : Py_None;
  // As in a `with` block, __exit__ runs while the body's error is the one
  // being handled: sys.exc_info() shows it, and an error raised in __exit__
  // gets it as its __context__.
  const HandledErrorScope handling(error.get());
  // A true result suppresses the exception, which is dropped along with `error`. If __exit__ or
  // is_true throws, that error propagates instead.
  if (is_true(exit_.call({type.get(), error.get(), traceback_or_none}).get())) return;
  PyErr_SetRaisedException(error.release());
  throw_python_error();
}

}  // namespace detail

// check_status throws on -1, so only 0 or 1 reach the compare.
bool is_true(PyObject* object) { return check_status(PyObject_IsTrue(object)) == 1; }

Py_ssize_t length_of(PyObject* object) {
  const Py_ssize_t length = PyObject_Length(object);
  // PyObject_Length reports failure as -1 with an error set.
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
  // An exact str is returned as it is, without calling format(). A str subclass goes through
  // PyObject_Format, which may run its __format__.
  if (PyUnicode_CheckExact(value)) return Ref::own(value);
  return check(PyObject_Format(value, nullptr));
}

// Works in two passes. The first checks every piece before anything is allocated, and finds the
// total length and the widest character kind, so PyUnicode_New picks the storage. The second
// copies. For example, "ab" and "é" give length 3 and widest 0xff, one Latin-1 string. No pieces
// give an empty str.
Ref concat(Positional pieces) {
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0;
  for (PyObject* piece : pieces) {
    if (!PyUnicode_Check(piece))
      raise(PyExc_TypeError, "can only concatenate str (not \"%.200s\")", Py_TYPE(piece)->tp_name);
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
  // The exception is taken off before calling add_note, since a call into Python must start with
  // no error pending, and is restored afterwards.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  call_method(exc.get(), "add_note"_name, {note});  // a failing add_note replaces the error
  PyErr_SetRaisedException(exc.release());
}

}  // namespace tsl
