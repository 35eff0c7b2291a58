// One error convention for all native code: a Python exception is set and a
// PythonError is thrown. Every entry point the interpreter calls catches it
// and returns its error value; no C++ exception ever reaches the interpreter.
#pragma once

#include <Python.h>

#include <type_traits>

#include "ref.hpp"

namespace tsl {

// Thrown only while a Python exception is set.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// A new reference from the C API, or the pending exception if it is null.
inline Ref check(PyObject* result) {
  if (result == nullptr) throw_python_error();
  return Ref::steal(result);
}

// A status code from the C API: negative means an exception is pending.
inline int check_status(int status) {
  if (status < 0) throw_python_error();
  return status;
}

template <typename... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw_python_error();
}

// True when the pending exception belongs to `family` (e.g. PyExc_Exception).
inline bool pending_error_is(PyObject* family) { return PyErr_ExceptionMatches(family) != 0; }

// The errno of the pending exception when it is an OSError that has one, 0
// otherwise; the exception stays pending, unchanged.
long pending_os_errno() noexcept;

// What attempt() answers, or `absent` when it raises FileNotFoundError: "not
// found" is an answer (the error is cleared), every other error propagates.
template <typename Attempt, typename Answer = std::invoke_result_t<Attempt&>>
Answer unless_not_found(Attempt&& attempt, Answer absent = Answer()) {
  try {
    return attempt();
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_FileNotFoundError)) throw;
    PyErr_Clear();
    return absent;
  }
}

// Keeps the pending exception aside while cleanup code runs, and puts it back
// when the scope ends (whatever the cleanup did to the error indicator).
class ErrorScope {
 public:
  ErrorScope() noexcept : saved_(Ref::steal(PyErr_GetRaisedException())) {}
  ~ErrorScope() {
    if (!may_call_interpreter()) return;
    PyErr_Clear();
    PyErr_SetRaisedException(saved_.release());
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

 private:
  Ref saved_;
};

// Call first in every catch (...) that does not rethrow: a thread that the
// interpreter ends at exit (CPython 3.12 and 3.13, pthread_exit) is unwound
// by force, and that unwind must leave every frame, or the process dies.
void let_forced_unwind_pass();

// Turns whatever a slot body threw into the interpreter's error state; lets
// a forced unwind pass. Call only from a catch (...) block.
void set_error_from_current_exception();

}  // namespace tsl
