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

// Rebinds CLIENT_TOKEN and INTAKE_URL from the host settings when they hold
// usable values; anything else leaves the built-in values in place.
void apply_intake_settings(const Invocation& in);

}  // namespace tsl::errwatch
