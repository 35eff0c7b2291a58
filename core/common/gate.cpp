#include "gate.hpp"

namespace tsl {

bool Gate::Basis::rest_on_class(PyTypeObject* type) {
  if (!assign_version_tag(type)) return false;
  classes_.push_back({Ref::own(reinterpret_cast<PyObject*>(type)), type->tp_version_tag});
  return true;
}

bool Gate::Basis::rest_on_dict(PyObject* dict) {
  if (watch_ == nullptr || !watch_->watch_dict(dict)) return false;
  rests_on_dicts_ = true;
  return true;
}

void Gate::Basis::rest_on_function(PyObject* function) {
  functions_.push_back({Ref::own(function), Ref::own(PyFunction_GET_CODE(function)),
                        Ref::own(PyFunction_GET_DEFAULTS(function)), Ref::own(PyFunction_GET_KW_DEFAULTS(function))});
}

bool Gate::Basis::unchanged() const noexcept {
  for (const PinnedClass& pinned : classes_) {
    auto* type = reinterpret_cast<PyTypeObject*>(pinned.type.get());
    if (!has_version_tag(type) || type->tp_version_tag != pinned.tag) return false;
  }
  for (const PinnedFunction& pinned : functions_) {
    PyObject* f = pinned.function.get();
    if (PyFunction_GET_CODE(f) != pinned.code.get() || PyFunction_GET_DEFAULTS(f) != pinned.defaults.get() ||
        PyFunction_GET_KW_DEFAULTS(f) != pinned.kwdefaults.get()) {
      return false;
    }
  }
  return true;
}

}  // namespace tsl
