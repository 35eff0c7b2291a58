// The store's functions, one FunctionSpec each, defined beside their bodies.
#pragma once

#include <array>
#include <cstddef>

#include "common/function.hpp"

// The "Args:" lines of the six identity fields, shared by the docstrings of
// the identity, the save and the cache lookup.
#define TSL_IDENTITY_FIELDS_ARGS                                       \
  "    component_name: Name of the simulated component.\n"             \
  "    factory_name: Name of the factory that builds the component.\n" \
  "    component_settings: Settings the component was built with.\n"   \
  "    model_parameters: Parameters of the simulation model.\n"        \
  "    hyperparameters: Solver hyperparameters of the simulation.\n"   \
  "    simulation_type: Kind of simulation; names the type directory.\n"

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

// The six identity fields as keyword-only parameters: the first parameters
// of both the save and the cache lookup.
inline constexpr std::array<Param, 6> kIdentityKeywords = {{
    {"component_name", "str", Accepts::exactly_str, ParamKind::keyword_only},
    {"factory_name", "str", Accepts::exactly_str, ParamKind::keyword_only},
    {"component_settings", "dict[str, Any]", Accepts::exactly_dict, ParamKind::keyword_only},
    {"model_parameters", "dict[str, Any]", Accepts::exactly_dict, ParamKind::keyword_only},
    {"hyperparameters", "SimulationHyperparameters", Accepts::anything, ParamKind::keyword_only},
    {"simulation_type", "SimulationType", Accepts::anything, ParamKind::keyword_only},
}};

template <std::size_t N>
constexpr std::array<Param, kIdentityKeywords.size() + N> identity_keywords_then(const std::array<Param, N>& rest) {
  std::array<Param, kIdentityKeywords.size() + N> params{};
  for (std::size_t i = 0; i < kIdentityKeywords.size(); ++i) params[i] = kIdentityKeywords[i];
  for (std::size_t i = 0; i < N; ++i) params[kIdentityKeywords.size() + i] = rest[i];
  return params;
}

// Calls the namespace's `_compute_simulation_id` with the six identity fields,
// each by keyword, taken from the first six arguments of `in`.
Ref compute_identity_of_call(const Invocation& in);

// Called at import with the hashlib module whose sha256 the native identity uses.
void remember_standard_hash(PyObject* hashlib);

}  // namespace tsl::runvault
