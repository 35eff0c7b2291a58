// The store's fast paths ask here whether they may run (common/gate.hpp
// says how a gate decides and how to add one).
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "common/function.hpp"

namespace tsl::runvault {

struct StandardObjects;

// Called once, by the import steps, with the modules whose objects are the
// standard ones.
void remember_standard_objects(StandardObjects& standard, PyObject* hashlib, PyObject* pathlib);

// The hashlib.sha256 the identity may call directly, when the namespace's
// json.dumps and hashlib.sha256 are the standard ones (so the native text
// and hash give what they would give); null otherwise.
PyObject* standard_sha256(const Invocation& in);

// The file-system path of `path` when the native file calls may stand in for
// its methods: the platform has them, `path` is exactly the standard concrete
// path class, that class and its bases hold every attribute they held at
// import (so no method the path methods would run has been replaced), and the
// file system can name the path. nullopt otherwise, without an exception:
// the path's own methods then answer, as they would anyway.
std::optional<std::string> local_path_of(const Invocation& in, PyObject* path);

// Whether the namespace holds the module's own load_simulation_result and
// _find_simulation_file, so the cache lookup may look for the saved file
// first without changing what it answers.
bool own_load_in_namespace(const Invocation& in);

// Whether `path` is a pathlib.Path (of the standard class or a subclass).
bool is_pathlib_path(const Invocation& in, PyObject* path);

// Whether `path` names a file on a local file system: its class has
// __fspath__ (os.PathLike), which is what promises a file-system path. Every
// pathlib.Path does, and so does a file:// or local:// UPath; a path of an
// object store does not.
bool names_local_file(const Invocation& in, PyObject* path);

}  // namespace tsl::runvault
