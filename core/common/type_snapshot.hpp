// "This type is unchanged since I checked it", for one compare per call.
//
// CPython gives a class a new version tag whenever an attribute of it or of
// any of its bases is set or deleted (PyType_Modified), and never hands the
// same tag out twice. A verdict recorded with the tag the class had while it
// was checked therefore stays true for as long as the class still carries
// that tag; a class without a valid tag never matches.
#pragma once

#include <Python.h>

#include "error.hpp"

namespace tsl {

// Whether `type` carries a version tag. 3.12 marks it with a flag; 3.13 no
// longer sets that flag, and a tag of 0 there means "none".
inline bool has_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return type->tp_version_tag != 0;
#else
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// Gives `type` a version tag if it has none; false when it can get none
// (the interpreter's tags have run out, or the class may not have one).
inline bool assign_version_tag(PyTypeObject* type) noexcept {
  return PyUnstable_Type_AssignVersionTag(type) != 0 && has_version_tag(type);
}

class TypeSnapshot {
 public:
  // The verdict of `verify(type)` (a check of the class's attributes that
  // throws PythonError on failure), run again only when `type` is not the
  // class last checked or has been modified since.
  template <typename Verify>
  bool verified(PyTypeObject* type, Verify&& verify) {
    if (unchanged(type)) return verdict_;
    forget();
    // A class whose tags have run out is checked on every call.
    const bool tagged = assign_version_tag(type);
    const unsigned int tag = type->tp_version_tag;
    const bool verdict = verify(type);
    if (!tagged) return verdict;
    // The check itself modified the class: it proves nothing.
    if (!has_version_tag(type) || type->tp_version_tag != tag) return false;
    keep(type, verdict);
    return verdict;
  }

  // For callers that check `type` themselves: remembers it as it is now,
  // just after their check; false when the class can get no tag.
  bool record(PyTypeObject* type) {
    forget();
    if (!assign_version_tag(type)) return false;
    keep(type, true);
    return true;
  }

  // Whether `type` is the class last recorded, with the tag it had then.
  bool unchanged(PyTypeObject* type) const noexcept {
    return type != nullptr && reinterpret_cast<PyObject*>(type) == type_ && has_version_tag(type) &&
           type->tp_version_tag == tag_;
  }

  void forget() noexcept { Py_CLEAR(type_); }

 private:
  void keep(PyTypeObject* type, bool verdict) noexcept {
    type_ = Py_NewRef(reinterpret_cast<PyObject*>(type));
    tag_ = type->tp_version_tag;
    verdict_ = verdict;
  }

  // A strong reference, so the address cannot come back as another class. No
  // destructor drops it: a per-process snapshot outlives the interpreter, and
  // an owner destroyed before (a module's state) calls forget().
  PyObject* type_ = nullptr;
  unsigned int tag_ = 0;
  bool verdict_ = false;
};

}  // namespace tsl
