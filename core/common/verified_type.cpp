#include "verified_type.hpp"

#include "names.hpp"
#include "ref.hpp"

namespace tsl {

bool VerifiedType::record(PyTypeObject* type) {
  type_ = nullptr;
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    // A tag is handed out by the interpreter's attribute cache: one lookup
    // through the class assigns it. The name is one no class defines, so no
    // descriptor's __get__ runs.
    Ref found = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), "__tessaline_version_probe__"_name));
    if (!found) PyErr_Clear();
  }
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
  type_ = type;
  tag_ = type->tp_version_tag;
  return true;
}

}  // namespace tsl
