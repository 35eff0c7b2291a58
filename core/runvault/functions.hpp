// The store's functions, one FunctionSpec each, defined beside their bodies.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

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

// Names of the namespace, each with the FunctionSpec of the module's own function.
using OwnFunctions = std::initializer_list<std::pair<PyObject*, const FunctionSpec*>>;

// Whether the namespace binds each of `functions` (name, spec) to the
// module's own function of that spec. Asked afresh: the gates that rest on
// it keep it (gates.cpp), the cache lookup asks it on every call
// (listing.cpp).
inline bool binds_own_functions(const Invocation& in, OwnFunctions functions) {
  for (const auto& [name, spec] : functions) {
    PyObject* bound = PyDict_GetItemWithError(in.globals(), name);
    if (bound == nullptr && PyErr_Occurred()) throw_python_error();
    if (bound == nullptr || !is_function_of(bound, *spec)) return false;
  }
  return true;
}

// The six identity fields, in identity order (the order of the identity dict,
// and of the parameters of every function that takes them): the parameters
// of `_compute_simulation_id`, as it declares and tests them.
inline constexpr std::array<Param, 6> kIdentityFields = {{
    {"component_name", "str", Accepts::exactly_str},
    {"factory_name", "str", Accepts::exactly_str},
    {"component_settings", "dict[str, Any]", Accepts::exactly_dict},
    {"model_parameters", "dict[str, Any]", Accepts::exactly_dict},
    {"hyperparameters", "SimulationHyperparameters"},
    {"simulation_type", "str", Accepts::exactly_str},
}};

// The same fields as the keyword-only first parameters of the save and the
// cache lookup. These two differ on purpose in `simulation_type`: they take
// it as the host's `SimulationType` and test nothing, since the first thing
// each does is to call `_compute_simulation_id` with it, whose exact-str test
// is then the one that guards the field (and a replacement of that function
// in the namespace decides for itself).
constexpr std::array<Param, kIdentityFields.size()> identity_keywords() {
  std::array<Param, kIdentityFields.size()> params = kIdentityFields;
  for (Param& param : params) param.kind = ParamKind::keyword_only;
  Param& simulation_type = params[param_index(kIdentityFields, "simulation_type")];
  simulation_type.annotation = "SimulationType";
  simulation_type.accepts = Accepts::anything;
  return params;
}
inline constexpr auto kIdentityKeywords = identity_keywords();

template <std::size_t N>
constexpr std::array<Param, kIdentityKeywords.size() + N> identity_keywords_then(const std::array<Param, N>& rest) {
  std::array<Param, kIdentityKeywords.size() + N> params{};
  for (std::size_t i = 0; i < kIdentityKeywords.size(); ++i) params[i] = kIdentityKeywords[i];
  for (std::size_t i = 0; i < N; ++i) params[kIdentityKeywords.size() + i] = rest[i];
  return params;
}

// The filters of the listing, keyword-only and None by default, compared
// with the record attributes of the same names. Clearing takes the same
// filters up to `status` and hands them on to the listing by name.
inline constexpr std::array<Param, 5> kFilterKeywords = {{
    {"component_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"factory_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"simulation_type", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"pdk_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"status", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
}};

template <std::size_t N, std::size_t M>
constexpr std::array<Param, N> leading_params(const std::array<Param, M>& params) {
  static_assert(N <= M);
  std::array<Param, N> leading{};
  for (std::size_t i = 0; i < N; ++i) leading[i] = params[i];
  return leading;
}

// Calls `use(keyword...)` with the identity fields of the call, in identity
// order, each as a keyword named by the called function's own parameter.
template <const auto& Params, typename Use>
decltype(auto) with_identity_keywords(const Args<Params>& args, Use&& use) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return use(args.template keyword<kIdentityFields[I].name>()...);
  }(std::make_index_sequence<kIdentityFields.size()>{});
}

// Calls the namespace's `_compute_simulation_id` with the identity fields of
// the call, each by keyword.
template <const auto& Params>
Ref compute_identity_of_call(const Args<Params>& args) {
  Ref compute = args.invocation().lookup("_compute_simulation_id"_name);
  return with_identity_keywords(args, [&](auto... field) { return call(compute.get(), {}, {field...}); });
}

}  // namespace tsl::runvault
