// The state of a runvault module object: what the common state holds, and
// the verdict on the json encoder, which rests on the module's own dict watch.
//
// Per process instead, each with its reason where it is defined: pathlib's
// classes and hashlib's sha256 as they were at import (path_methods.cpp,
// identity.cpp), and the seed of temporary file names (native_fs.cpp).
#pragma once

#include "common/function.hpp"
#include "common/module.hpp"
#include "standard_json.hpp"

namespace tsl::runvault {

struct State final : ModuleState {
  using ModuleState::ModuleState;
  StandardJsonVerdict json_verdict;
};

inline State& state_of(const Invocation& in) { return static_cast<State&>(in.module_state()); }

}  // namespace tsl::runvault
