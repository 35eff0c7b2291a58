// The native function type, modelled on CPython's own function objects:
// vectorcall, the same writable attributes with the same type rules, binding
// as a method through __get__, pickling by qualified name, and GC support.
#include "function.hpp"

#include <Python.h>
#include <structmember.h>

#include <new>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "exit_barrier.hpp"
#include "interp.hpp"
#include "module.hpp"
#include "names.hpp"
#include "namespace.hpp"
#include "traceback.hpp"

namespace tsl {

// What a function owns, each in a Ref: made by placement new right after the
// object is allocated and destroyed in its deallocator, so clearing and
// freeing cannot miss one.
struct FunctionFields {
  Ref globals;
  Ref module;
  Ref name;
  Ref qualname;
  Ref doc;
  Ref annotations;
  Ref defaults;    // tuple or null
  Ref kwdefaults;  // dict or null
  Ref dict;
  Ref signature_head;  // the signature line and the empty line after it, as a docstring made here begins
  std::array<Ref, kMaxParams> param_names;  // interned
};

// The interpreter reads and writes `dict` and `globals` where these offsets
// say, as the plain object pointers they are inside a Ref, with the same
// ownership: the slot holds one strong reference or null.
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout_v<Ref>);

struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  const ModuleLifecycle* lifecycle;  // whose definition finds the module through the type
  PyObject* weakrefs;                // the interpreter's weak reference list, not a reference
  FunctionFields fields;
};

namespace {

constexpr Py_ssize_t kDictOffset = offsetof(NativeFunction, fields) + offsetof(FunctionFields, dict);

NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

// ---- calling ---------------------------------------------------------------

// Not noexcept, like every entry point our frames reach from the
// interpreter: a forced unwind at exit must be able to leave it.
PyObject* native_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  NativeFunction* f = as_function(callable);
  try {
    const BarrierPass pass;
    Invocation call(f);
    bind_arguments(call, args, PyVectorcall_NARGS(nargsf), kwnames);
    Ref result = f->spec->body(call);
    if (!result) raise(PyExc_SystemError, "native function returned no result");
    return result.release();
  } catch (...) {
    set_error_from_current_exception();
  }
  add_traceback_entry(*f->spec, f->fields.module.get(), f->fields.qualname.get(), f->fields.globals.get());
  return nullptr;
}

// ---- attributes --------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Ref(as_function(self)->fields.name).release(); }
PyObject* get_qualname(PyObject* self, void*) { return Ref(as_function(self)->fields.qualname).release(); }

int set_str_attribute(Ref& slot, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  slot = Ref::own(value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_function(self)->fields.name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_function(self)->fields.qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self) { return Ref(as_function(self)->fields.doc).release(); }

// help() prints the signature from __signature__ and then the docstring,
// which begins with the signature line too. pydoc reads the docstring through
// the generic attribute lookup (object.__getattribute__), which finds this
// getter; attribute access (fn.__doc__, getattr, inspect.getdoc) goes through
// function_getattro and gets the docstring whole. So this getter leaves out
// the leading signature line and the empty line after it, as a builtin's
// __doc__ leaves out its __text_signature__, and help() shows the signature
// once. A docstring that does not begin with that line (one set from Python)
// is served unchanged.
PyObject* get_help_text(PyObject* self, void*) {
  const FunctionFields& fields = as_function(self)->fields;
  PyObject* doc = fields.doc.get();
  PyObject* head = fields.signature_head.get();
  if (doc == nullptr || head == nullptr || !PyUnicode_Check(doc)) return get_doc(self);
  const Py_ssize_t starts_with = PyUnicode_Tailmatch(doc, head, 0, PY_SSIZE_T_MAX, -1);
  if (starts_with < 0) return nullptr;
  if (starts_with == 0) return get_doc(self);
  return PyUnicode_Substring(doc, PyUnicode_GET_LENGTH(head), PyUnicode_GET_LENGTH(doc));
}
int set_doc(PyObject* self, PyObject* value, void*) {
  as_function(self)->fields.doc = Ref::own(value ? value : Py_None);
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  NativeFunction* f = as_function(self);
  if (!f->fields.annotations && !(f->fields.annotations = Ref::steal(PyDict_New()))) return nullptr;
  return Ref(f->fields.annotations).release();
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  as_function(self)->fields.annotations = Ref::own(value);
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
  PyObject* defaults = as_function(self)->fields.defaults.get();
  return Py_NewRef(defaults ? defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  as_function(self)->fields.defaults = Ref::own(value);
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* kwdefaults = as_function(self)->fields.kwdefaults.get();
  return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  as_function(self)->fields.kwdefaults = Ref::own(value);
  return 0;
}

// inspect.signature() reads this first; it follows the live defaults and
// annotations, as it would for a Python function.
Ref build_signature(NativeFunction* f) {
  Ref inspect = import_module("inspect"_name);
  Ref parameter_class = getattr(inspect.get(), "Parameter"_name);
  Ref empty = getattr(parameter_class.get(), "empty"_name);
  Ref positional_or_keyword = getattr(parameter_class.get(), "POSITIONAL_OR_KEYWORD"_name);
  Ref keyword_only = getattr(parameter_class.get(), "KEYWORD_ONLY"_name);
  const auto& params = f->spec->params;
  Ref parameters = check(PyList_New(0));
  std::size_t positional = 0;
  while (positional < params.size() && params[positional].kind == ParamKind::positional_or_keyword) ++positional;
  PyObject* defaults = f->fields.defaults.get();
  PyObject* annotations = f->fields.annotations.get();
  PyObject* kwdefaults = f->fields.kwdefaults.get();
  const std::size_t ndefaults = defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(defaults)) : 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    PyObject* name = f->fields.param_names[i].get();
    PyObject* annotation = annotations ? PyDict_GetItemWithError(annotations, name) : nullptr;
    if (annotation == nullptr && PyErr_Occurred()) throw_python_error();
    PyObject* default_value = nullptr;
    if (i < positional) {
      if (i + ndefaults >= positional) default_value = PyTuple_GET_ITEM(defaults, i + ndefaults - positional);
    } else if (kwdefaults != nullptr) {
      default_value = PyDict_GetItemWithError(kwdefaults, name);
      if (default_value == nullptr && PyErr_Occurred()) throw_python_error();
    }
    Ref parameter =
        call(parameter_class.get(), {name, i < positional ? positional_or_keyword.get() : keyword_only.get()},
             {{"default"_name, default_value ? default_value : empty.get()},
              {"annotation"_name, annotation ? annotation : empty.get()}});
    check_status(PyList_Append(parameters.get(), parameter.get()));
  }
  PyObject* returns = annotations ? PyDict_GetItemWithError(annotations, "return"_name) : nullptr;
  if (returns == nullptr && PyErr_Occurred()) throw_python_error();
  Ref signature_class = getattr(inspect.get(), "Signature"_name);
  return call(signature_class.get(), {parameters.get()}, {{"return_annotation"_name, returns ? returns : empty.get()}});
}

PyObject* get_signature(PyObject* self, void*) {
  try {
    return build_signature(as_function(self)).release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_help_text, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, kDictOffset, Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, weakrefs), Py_READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, fields) + offsetof(FunctionFields, globals), Py_READONLY,
     nullptr},
    {nullptr},
};

// True when `name` is the attribute name `Text`: compared by pointer first,
// since attribute access nearly always passes the interned name, then by content.
template <FixedString Text>
bool names(PyObject* name) {
  return name == interned<Text>().text() ||
         (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, Text.text) == 0);
}

// The type keeps the string __module__ that pickle and introspection tools
// read from its dict; each function keeps its own beside it. A member named
// __module__ would shadow the type's string, so the instance value is served
// here instead, with the member semantics it had: writable, and None once
// deleted. __doc__ is served whole here (see get_help_text).
PyObject* function_getattro(PyObject* self, PyObject* name) {
  if (names<"__doc__">(name)) return get_doc(self);
  if (!names<"__module__">(name)) return PyObject_GenericGetAttr(self, name);
  PyObject* module = as_function(self)->fields.module.get();
  return Py_NewRef(module ? module : Py_None);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!names<"__module__">(name)) return PyObject_GenericSetAttr(self, name, value);
  as_function(self)->fields.module = Ref::own(value);
  return 0;
}

// Pickled by reference, like a Python function: the loader imports
// __module__ and looks up __qualname__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Ref(as_function(self)->fields.qualname).release(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr},
};

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->fields.qualname.get(), self);
}

// Binds like a Python function when stored on a class.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  NativeFunction* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->fields.globals.get());
  Py_VISIT(f->fields.module.get());
  Py_VISIT(f->fields.doc.get());
  Py_VISIT(f->fields.annotations.get());
  Py_VISIT(f->fields.defaults.get());
  Py_VISIT(f->fields.kwdefaults.get());
  Py_VISIT(f->fields.dict.get());
  return 0;
}

int function_clear(PyObject* self) {
  // What can lead back here; name, qualname and the parameter names are str.
  FunctionFields& fields = as_function(self)->fields;
  for (Ref* owned : {&fields.globals, &fields.module, &fields.doc, &fields.annotations, &fields.defaults,
                     &fields.kwdefaults, &fields.dict}) {
    *owned = nullptr;
  }
  return 0;
}

void function_dealloc(PyObject* self) {
  NativeFunction* f = as_function(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  f->fields.~FunctionFields();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// ---- construction --------------------------------------------------------------

std::string signature_line(const FunctionSpec& spec) {
  std::string line = std::string(spec.name) + "(";
  bool first = true;
  bool keyword_only_marked = false;
  for (const Param& p : spec.params) {
    if (!first) line += ", ";
    first = false;
    if (p.kind == ParamKind::keyword_only && !keyword_only_marked) {
      line += "*, ";
      keyword_only_marked = true;
    }
    switch (p.accepts) {
      case Accepts::exactly_str:
      case Accepts::exactly_str_or_none: line += "str "; break;
      case Accepts::exactly_dict:
      case Accepts::exactly_dict_or_none: line += "dict "; break;
      case Accepts::exactly_list: line += "list "; break;
      case Accepts::real_number: line += "double "; break;
      case Accepts::anything: break;
    }
    line += std::string(p.name) + ": " + p.annotation;
    switch (p.default_value.kind) {
      case Default::Kind::required: break;
      case Default::Kind::none: line += " = None"; break;
      case Default::Kind::text: line += std::string(" = '") + p.default_value.text + "'"; break;
    }
  }
  return line + ") -> " + spec.returns;
}

Ref default_object(const Default& d) { return d.kind == Default::Kind::text ? new_str(d.text) : none_ref(); }

void fill_defaults(NativeFunction* f, const FunctionSpec& spec) {
  Ref positional_defaults = check(PyList_New(0));
  Ref kwdefaults = new_dict();
  for (const Param& p : spec.params) {
    if (p.default_value.kind == Default::Kind::required) continue;
    Ref value = default_object(p.default_value);
    if (p.kind == ParamKind::positional_or_keyword) {
      check_status(PyList_Append(positional_defaults.get(), value.get()));
    } else {
      check_status(PyDict_SetItem(kwdefaults.get(), intern(p.name).get(), value.get()));
    }
  }
  if (PyList_GET_SIZE(positional_defaults.get()) != 0)
    f->fields.defaults = check(PyList_AsTuple(positional_defaults.get()));
  if (PyDict_GET_SIZE(kwdefaults.get()) != 0) f->fields.kwdefaults = std::move(kwdefaults);
}

Ref annotations_of(const FunctionSpec& spec) {
  Ref annotations = new_dict();
  for (const Param& p : spec.params) {
    Ref text = new_str(p.annotation);
    check_status(PyDict_SetItem(annotations.get(), intern(p.name).get(), text.get()));
  }
  Ref returns = new_str(spec.returns);
  check_status(PyDict_SetItem(annotations.get(), "return"_name, returns.get()));
  return annotations;
}

}  // namespace

void ready_function_type(ModuleState& state, PyObject* module, const char* type_name, const char* anchor_function) {
  if (state.function_type != nullptr) return;
  PyType_Spec spec = {
      type_name,
      sizeof(NativeFunction),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
          Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      function_slots,
  };
  Ref type = check(PyType_FromModuleAndSpec(module, &spec, nullptr));
  // The module namespace holds functions only, so the type is reached through
  // one of them: pickle resolves "<function>.__class__" in the module. The
  // type is immutable from Python; it is not yet shared, so set it directly.
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(type.get());
  Py_SETREF(heap_type->ht_qualname, check(PyUnicode_FromFormat("%s.__class__", anchor_function)).release());
  state.function_type = reinterpret_cast<PyTypeObject*>(type.release());
}

Ref make_function(const FunctionSpec& spec, ModuleState& state, PyObject* module_globals, PyObject* module_name) {
  Ref self = check(reinterpret_cast<PyObject*>(PyObject_GC_New(NativeFunction, state.function_type)));
  NativeFunction* f = as_function(self.get());
  // Every field is valid (null) before anything below can fail and free it.
  f->vectorcall = native_vectorcall;
  f->spec = &spec;
  f->lifecycle = state.lifecycle;
  f->weakrefs = nullptr;
  new (&f->fields) FunctionFields{};
  f->fields.globals = Ref::own(module_globals);
  f->fields.module = Ref::own(module_name);
  for (std::size_t i = 0; i < spec.params.size(); ++i) f->fields.param_names[i] = intern(spec.params[i].name);
  f->fields.name = intern(spec.name);
  f->fields.qualname = spec.qualname ? new_str(spec.qualname) : f->fields.name;
  if (spec.doc != nullptr) {
    const std::string head = signature_line(spec) + "\n\n";
    f->fields.signature_head = new_str(head.c_str());
    f->fields.doc = new_str((head + spec.doc).c_str());
  } else {
    f->fields.doc = none_ref();
  }
  f->fields.annotations = annotations_of(spec);
  fill_defaults(f, spec);
  PyObject_GC_Track(self.get());
  return self;
}

PyObject* Invocation::globals() const noexcept { return function_->fields.globals.get(); }
Ref Invocation::lookup(const Name& name) const {
  return lookup_name(module_state().names, function_->fields.globals.get(), name);
}
Ref Invocation::find(const Name& name) const {
  return find_name(module_state().names, function_->fields.globals.get(), name);
}
void Invocation::assign(PyObject* name, PyObject* value) const {
  assign_name(function_->fields.globals.get(), name, value);
}

ModuleState& Invocation::module_state() const {
  if (state_ == nullptr) {
    const ModuleLifecycle& life = *function_->lifecycle;
    PyObject* module = PyType_GetModuleByDef(Py_TYPE(function_), life.definition);
    if (module == nullptr) throw_python_error();
    state_ = &tsl::module_state(life, module);
  }
  return *state_;
}

bool is_function_of(PyObject* object, const FunctionSpec& spec) noexcept {
  // Every module's function type is made from function_slots, so its
  // deallocator tells a native function apart without asking any module.
  return Py_TYPE(object)->tp_dealloc == function_dealloc && as_function(object)->spec == &spec;
}

PyObject* function_name(NativeFunction* f) noexcept { return f->fields.name.get(); }
const FunctionSpec& function_spec(NativeFunction* f) noexcept { return *f->spec; }
PyObject* function_defaults(NativeFunction* f) noexcept { return f->fields.defaults.get(); }
PyObject* function_kwdefaults(NativeFunction* f) noexcept { return f->fields.kwdefaults.get(); }
PyObject* function_param_name(NativeFunction* f, std::size_t i) noexcept { return f->fields.param_names[i].get(); }

}  // namespace tsl
