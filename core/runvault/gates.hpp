// Every place where the store decides between a fast twin and the plain path
// for more than one call asks here (common/gate.hpp says how a gate decides;
// docs/internals.md lists the few per-call fallbacks past an open gate). The
// gates live in the module state; each question below says what its twin
// rests on. Adding a fast path: a member of Gates and its question.
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

#include "common/function.hpp"
#include "common/gate.hpp"

namespace tsl::runvault {

struct StandardObjects;

// One gate per fast path, and the kept per-class fact that picks a backend
// (backend_table.cpp, names_local_file).
struct Gates {
  Gate identity;          // the identity: json.dumps and hashlib.sha256 are the standard ones
  Gate local_path;        // the native file calls: pathlib's local class holds what it held at import
  Gate own_lookup;        // deletion's own scan: the namespace holds the module's own lookup
  Gate own_removal;       // clearing through the backend: the namespace holds the module's own deletion and lookup
  ClassGate s3_requests;  // S3's own requests: the root's file system class is s3fs's
  KeptLookup fspath;      // the backend choice: __fspath__ on the last path class asked about

  // Every gate closed, every kept lookup dropped.
  void clear() noexcept { *this = Gates(); }
  // Each one by name, and whether it is open.
  void list(std::vector<std::pair<const char*, bool>>& into) const {
    into.insert(into.end(), {{"identity", identity.is_open()},
                             {"local_path", local_path.is_open()},
                             {"own_lookup", own_lookup.is_open()},
                             {"own_removal", own_removal.is_open()},
                             {"s3_requests", s3_requests.is_open()},
                             {"fspath", fspath.is_kept()}});
  }
};

// Called once, by the import steps, with the modules whose objects are the
// standard ones, and whether this build has the native file calls.
void remember_standard_objects(StandardObjects& standard, PyObject* hashlib, PyObject* pathlib, bool native_file_calls);

// The identity. The hashlib.sha256 the identity may call directly, when the
// namespace's json.dumps and hashlib.sha256 are the standard ones (so the
// native text and hash give what they would give); null otherwise. The
// native text writer then still declines values it does not write
// (canonical_json.hpp), for which json.dumps runs.
PyObject* standard_sha256(const Invocation& in);

// The native file calls (the native local backend's row). Whether they may
// stand in for the methods of `path`: the platform has them, `path` is
// exactly the standard concrete path class, and that class and its bases
// hold every attribute they held at import (so no method the path methods
// would run has been replaced).
bool native_file_calls_serve(const Invocation& in, PyObject* path);

// Deletion's own scan. Whether delete_simulation_result may run the lookup
// itself and remove what it found without asking for it again: the namespace
// holds the module's own _find_simulation_file.
bool own_lookup_in_namespace(const Invocation& in);

// Clearing through the backend. Whether clear_simulation_results may hand its
// results to the backend's remove_all: the namespace holds the module's own
// delete_simulation_result and _find_simulation_file.
bool own_removal_in_namespace(const Invocation& in);

// S3's own requests (the S3 row). Whether `file_system` (a root's `fs`) is
// s3fs's, with the calls S3's own requests go through: its class has
// _call_s3, _ls and _lsdir (a caching layer that passes them through from an inner
// file system does not have them itself).
bool s3_requests_serve(const Invocation& in, PyObject* file_system);

}  // namespace tsl::runvault
