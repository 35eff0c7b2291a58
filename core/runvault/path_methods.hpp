// What the store knows of pathlib's own classes, captured at import, to tell
// which path objects it may treat as plain local paths.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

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

// Whether `path` is a pathlib.Path (of the standard class or a subclass).
bool is_pathlib_path(PyObject* path);

// Whether `path` names a file on a local file system: its class has
// __fspath__ (os.PathLike), which is what promises a file-system path. Every
// pathlib.Path does, and so does a file:// or local:// UPath; a path of an
// object store does not.
bool names_local_file(PyObject* path);

}  // namespace tsl::runvault
