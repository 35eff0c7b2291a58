// The client's functions, one FunctionSpec each, defined beside their bodies.
#pragma once

#include "common/function.hpp"

namespace tsl::errwatch {

extern const FunctionSpec init;
extern const FunctionSpec shutdown;
extern const FunctionSpec track_error;
extern const FunctionSpec track_warning;
extern const FunctionSpec resolve_environment;
extern const FunctionSpec normalize_error;
extern const FunctionSpec now_ms;
extern const FunctionSpec enqueue;
extern const FunctionSpec flush;
extern const FunctionSpec start_periodic_flush;
extern const FunctionSpec stop_periodic_flush;

// The token and intake URL that the host settings set and that can be used;
// an empty Ref keeps the module constant as it is.
struct IntakeOverrides {
  Ref token;
  Ref intake_url;
};

// Reads the overrides from the host settings. Each one that is set but cannot
// be used gives one RuntimeWarning naming the setting and why (never its
// value); settings that cannot be read count as unset. The URL must also be
// one that the module's httpx accepts.
IntakeOverrides read_intake_overrides(const Invocation& in);
// Rebinds CLIENT_TOKEN and INTAKE_URL to the usable overrides.
void apply_intake_overrides(const Invocation& in, const IntakeOverrides& overrides);

}  // namespace tsl::errwatch
