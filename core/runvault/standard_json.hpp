// Knowing that `json.dumps(value, sort_keys=True)` is the standard library's
// own encoder, so that write_canonical_json may write its text instead.
#pragma once

#include <Python.h>

#include "common/gate.hpp"

namespace tsl::runvault {

// Whether `json` (what the namespace binds to that name) leads to the
// untouched standard encoder, with what that rests on recorded in `basis`.
// Runs no Python code and sets no exception.
bool verify_standard_json_dumps(Gate::Basis& basis, PyObject* json);

}  // namespace tsl::runvault
