// The kinds of CPython build these modules are written for. A build outside
// them stops here, with the reason, instead of somewhere deep in the sources
// or, worse, with a module that builds and then misbehaves.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#error \
    "tessaline needs the C API of CPython 3.12 or newer (PyErr_GetRaisedException, dict watchers, Py_mod_multiple_interpreters)"
#endif

// Every module function relies on the global interpreter lock to keep its
// state and the objects it holds consistent between threads.
#if defined(Py_GIL_DISABLED)
#error \
    "tessaline needs a CPython with the global interpreter lock; free-threaded builds (Py_GIL_DISABLED) are not supported"
#endif

// Function objects, tracebacks and type snapshots read object layouts that
// the limited API hides.
#if defined(Py_LIMITED_API)
#error \
    "tessaline uses the full C API (type version tags, frames, function objects); it cannot build with Py_LIMITED_API"
#endif

namespace tsl {

// The calling thread's thread state, or null when it has none (no lock held,
// or the interpreter is ending it); never fails. 3.13 made public what 3.12
// exports under its older name.
inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace tsl
