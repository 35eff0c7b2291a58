// What the store knows of pathlib's own classes and methods, captured at
// import, to tell which path objects it may treat as plain local paths.
#pragma once

#include <Python.h>

namespace tsl::runvault {

// Captures pathlib's classes and the methods the store calls, as pathlib
// defines them; called once at import.
void remember_standard_pathlib(PyObject* pathlib);

// Whether a save may write a temporary file beside `file_path` and rename it
// over the result: the path is a pathlib.Path (so a name on a local file
// system, where a rename within one directory is atomic) and its type still
// writes and renames with pathlib's own write_bytes and replace. Anything
// else (an object store's path, a class that changes either method) gets one
// whole write_bytes instead.
bool renames_locally(PyObject* file_path);

}  // namespace tsl::runvault
