// Knowing that `json.dumps(value, sort_keys=True)` is the standard library's
// own encoder, so that write_canonical_json may write its text instead.
#pragma once

#include <Python.h>

namespace tsl::runvault {

// True while `json` (what a namespace binds to that name) leads to the
// untouched standard encoder. Cheap while nothing it rests on has changed
// since the last call; sets no exception.
bool reaches_standard_json_dumps(PyObject* json);

}  // namespace tsl::runvault
