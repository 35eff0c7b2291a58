// Path pieces of the result file layout.
#pragma once

#include <Python.h>

namespace tsl::runvault {

// Refuses a simulation type, component name or ID that would lead a path
// out of its type directory, or to a type directory no lookup visits.
// Values that are not str are left to the type checks of the caller.
void check_path_pieces(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id);

}  // namespace tsl::runvault
