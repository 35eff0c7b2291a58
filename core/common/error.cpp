#include "error.hpp"

#include <exception>
#include <new>

#include "names.hpp"

namespace tsl {

void set_error_from_current_exception() noexcept {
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
