// Reading a result file back into a record.
#pragma once

#include <Python.h>

#include "common/function.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

// What loading does once the lookup has found `file_path`: None with a
// warning when the file has vanished, else the validated record.
Ref load_record_file(const Invocation& in, PyObject* file_path);

// The record a result file's `bytes` hold: orjson.loads, then
// StoredSimulationResult.model_validate.
Ref record_from_bytes(const Invocation& in, PyObject* bytes);

}  // namespace tsl::runvault
