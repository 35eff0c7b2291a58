#include "error.hpp"

#include <exception>
#include <new>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "names.hpp"

namespace tsl {

// Only libstdc++ unwinds a thread that pthread_exit ends through C++ frames
// (abi::__forced_unwind); elsewhere nothing is to let pass.
void let_forced_unwind_pass() {
#if defined(__GLIBCXX__)
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
#endif
}

void set_error_from_current_exception() {
  let_forced_unwind_pass();
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

long pending_os_errno() noexcept {
  if (!pending_error_is(PyExc_OSError)) return 0;
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref number = Ref::steal(PyObject_GetAttr(error.get(), "errno"_name));
  const long code = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : 0;
  PyErr_Clear();  // what reading the attribute raised, if anything
  PyErr_SetRaisedException(error.release());
  return code;
}

}  // namespace tsl
