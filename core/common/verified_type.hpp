// "This class has not changed since it was verified", in two compares.
//
// CPython gives a class a new version tag (or none) whenever an attribute is
// set on it or on a base, or its bases change. A tag recorded right after the
// class was checked therefore stands for "still as checked"; a class without
// a valid tag never passes.
#pragma once

#include <Python.h>

namespace tsl {

class VerifiedType {
 public:
  // Records the current version of `type` (whose metaclass must be `type`
  // itself), which the caller has just checked; false when the interpreter
  // gives the class no valid tag.
  bool record(PyTypeObject* type);
  void forget() noexcept { type_ = nullptr; }

  bool unchanged() const noexcept {
    return type_ != nullptr && PyType_HasFeature(type_, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type_->tp_version_tag == tag_;
  }

 private:
  PyTypeObject* type_ = nullptr;  // borrowed: the owner keeps the class alive
  unsigned int tag_ = 0;
};

}  // namespace tsl
