// Class version tags: "this class is unchanged since I checked it", for one
// compare per call. The gates (gate.hpp) rest on them.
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

}  // namespace tsl
