#include "traceback.hpp"

#include <frameobject.h>

#include <unordered_map>

#include "error.hpp"
#include "function.hpp"
#include "interp.hpp"
#include "ref.hpp"

namespace tsl {

namespace {

// One code object per function, made on its first error and kept for the
// life of the process: the map is never destroyed, so its code objects stay
// reachable until the very end. Per process: a FunctionSpec is a constant of
// the process that belongs to exactly one module, so each entry serves only
// the functions of that spec, whichever module object they belong to.
PyCodeObject* code_for(const FunctionSpec& spec, PyObject* module, PyObject* qualname) {
  static auto& codes = *new std::unordered_map<const FunctionSpec*, PyCodeObject*>;
  if (auto found = codes.find(&spec); found != codes.end()) return found->second;
  Ref dotted =
      module && PyUnicode_Check(module) ? check(PyUnicode_FromFormat("%U.%U", module, qualname)) : Ref::own(qualname);
  const char* name = PyUnicode_AsUTF8(dotted.get());
  if (name == nullptr) throw_python_error();
  PyCodeObject* code = PyCode_NewEmpty(spec.where.file_name(), name, static_cast<int>(spec.where.line()));
  if (code == nullptr) throw_python_error();
  codes.emplace(&spec, code);
  return code;
}

}  // namespace

void add_traceback_entry(const FunctionSpec& spec, PyObject* module, PyObject* qualname, PyObject* globals) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  try {
    PyCodeObject* code = code_for(spec, module, qualname);
    Ref frame = check(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
    PyErr_SetRaisedException(pending.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  } catch (...) {
    let_forced_unwind_pass();
    // The entry is a courtesy: the original error is what the caller must see.
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
  }
}

}  // namespace tsl
