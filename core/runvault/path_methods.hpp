// What the store knows of pathlib's own classes, captured at import, to tell
// which path objects it may treat as plain local paths.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>

#include "common/error.hpp"

namespace tsl::runvault {

// Captures pathlib's classes as they are at import; called once.
void remember_standard_pathlib(PyObject* pathlib);

// The file-system path of `path` when the native file calls may stand in for
// its methods: the platform has them, `path` is exactly the standard concrete
// path class, that class and its bases hold every attribute they held at
// import (so no method the path methods would run has been replaced), and the
// file system can name the path. nullopt otherwise, without an exception:
// the path's own methods then answer, as they would anyway.
std::optional<std::string> local_path_of(PyObject* path);

// Whether a save may write a temporary file beside `file_path` and rename it
// over the result: the path is a pathlib.Path (so a name on a local file
// system, where a rename within one directory is atomic) and its type still
// writes and renames with pathlib's own write_bytes and replace. Anything
// else (an object store's path, a class that changes either method) gets one
// whole write_bytes instead.
bool renames_locally(PyObject* file_path);

}  // namespace tsl::runvault

namespace tsl::runvault {

// Raises the audit event `event` with the argument tuple that
// `make_arguments()` returns, made only when a hook listens (PySys_Audit
// builds its arguments after finding one).
template <typename Make>
void audit_with(const char* event, Make&& make_arguments) {
  using Maker = std::remove_reference_t<Make>;
  PyObject* (*convert)(void*) = [](void* context) -> PyObject* {
    try {
      return (*static_cast<Maker*>(context))().release();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  };
  check_status(PySys_Audit(event, "O&", convert, static_cast<void*>(&make_arguments)));
}

}  // namespace tsl::runvault
