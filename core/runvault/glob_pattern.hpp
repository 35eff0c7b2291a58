// The glob pattern both local backends give pathlib (the path methods as
// glob's argument, the native calls in glob's audit event).
#pragma once

#include "backend.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

// "*" and the suffix with its glob pattern characters standing for themselves.
Ref glob_pattern_for(const NameSuffix& suffix);

}  // namespace tsl::runvault
