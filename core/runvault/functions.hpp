// The store's functions, one FunctionSpec each, defined beside their bodies.
#pragma once

#include "common/function.hpp"

namespace tsl::runvault {

extern const FunctionSpec compute_simulation_id;
extern const FunctionSpec get_simulation_file_path;
extern const FunctionSpec find_simulation_file;
extern const FunctionSpec save_simulation_result;
extern const FunctionSpec load_simulation_result;
extern const FunctionSpec find_simulation_result;
extern const FunctionSpec matches_filters;
extern const FunctionSpec list_simulation_results;
extern const FunctionSpec delete_simulation_result;
extern const FunctionSpec clear_simulation_results;

// Calls the namespace's `_compute_simulation_id` with the six identity fields,
// each by keyword, taken from the first six arguments of `in`.
Ref compute_identity_of_call(const Invocation& in);

// Called at import with the standard modules the identity may stand in for.
void remember_standard_identity_functions(PyObject* json, PyObject* hashlib);

}  // namespace tsl::runvault
