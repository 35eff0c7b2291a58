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
