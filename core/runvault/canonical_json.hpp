// The text that json.dumps(value, sort_keys=True) writes, produced natively
// for values made only of exact built-in types.
#pragma once

#include <Python.h>

#include <string>

namespace tsl::runvault {

// Appends the canonical text of `value` to `out` and returns true, or returns
// false (with `out` in an unspecified state and no exception set) when the
// value holds anything the native writer does not take on: other types,
// subclasses, non-str keys, cycles, deep nesting. The caller then asks
// json.dumps, so every error stays the interpreter's own.
bool write_canonical_json(PyObject* value, std::string& out);

}  // namespace tsl::runvault
