// Reading a result file back into a record.
#pragma once

#include <Python.h>

#include "common/function.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

// The warning for a result file whose record carries another simulation's
// ID than the one it was found for (a file copied or moved by hand onto
// another result's name): it holds no result for that ID.
inline constexpr const char* kAnotherResultWarning = "Simulation file holds another simulation's result: ";

// What loading `simulation_id` does once the lookup has found `file_path`:
// None with a warning when the file has vanished or holds another ID's
// record, else the validated record.
Ref load_record_file(const Invocation& in, PyObject* file_path, PyObject* simulation_id);

// The record of `bytes`, read from `file_path` for `simulation_id`; None
// with the warning above when the record is another ID's.
Ref record_for_id(const Invocation& in, PyObject* bytes, PyObject* file_path, PyObject* simulation_id);

// Whether `record`'s own simulation_id is the same text as `simulation_id`.
bool answers_for(PyObject* record, PyObject* simulation_id);

}  // namespace tsl::runvault
