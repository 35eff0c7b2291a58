// What the interpreter does differently from one CPython minor version to the
// next, where native code stands in for it: what pathlib's methods raise
// (errors and audit events) and the `with` statement's lookups and TypeError
// texts. The native twins must match the running version, so each fact is
// decided once, from the running interpreter's version (Py_Version, not the
// headers' version), when a module is first created, and read from here on
// every call. Per process: the running interpreter is the same for every
// module that asks.
//
// A new CPython version that changes one of these gets its answer here, and
// nowhere else. The running version is read here only (also for the warning
// when it is not the version the module was built for); the headers' version
// picks C API constructs at build time (c_api.hpp, version_tag.hpp).
#pragma once

#include <Python.h>

namespace tsl {

struct VersionDifferences {
  // Path.exists() and Path.is_dir() answer False for every OSError of their
  // stat from 3.14 on (they are os.path.exists and os.path.isdir there); up
  // to 3.13 they raise all but "not found" errors (ENOENT, ENOTDIR, EBADF,
  // ELOOP).
  bool path_tests_answer_every_os_error;
  // The audit event of Path.iterdir()'s directory read: os.listdir up to
  // 3.12, os.scandir from 3.13 on.
  const char* iterdir_event;
  // Path.glob() names each directory it scans with a trailing separator in
  // its os.scandir event ("<dir>/") from 3.14 on.
  bool glob_scans_with_separator;
  // The `with` statement looks __exit__ up before __enter__ from 3.14 on
  // (and names the one it missed in its TypeError).
  bool with_looks_up_exit_first;
};

// The differences of the running interpreter.
const VersionDifferences& version_differences();

// Warns (RuntimeWarning) when the running interpreter's minor version is not
// the one the module `short_name` was built for.
void warn_on_version_mismatch(const char* short_name);

// Raises the TypeError the running version's `with` statement raises for
// `manager` when its type lacks `missing` ("__enter__" or "__exit__").
[[noreturn]] void raise_not_a_context_manager(PyObject* manager, const char* missing);

}  // namespace tsl
