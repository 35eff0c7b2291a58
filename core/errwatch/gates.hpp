// The client's fast path asks here whether it may run (common/gate.hpp says
// how a gate decides).
#pragma once

#include <Python.h>

#include "common/function.hpp"

namespace tsl::errwatch {

struct State;

// Called once, by the import steps, with the httpx module they bound.
void remember_standard_httpx(State& state, PyObject* httpx);

// Whether a delivery on `client` (what entering the new client gave) may take
// the bounded twin: the namespace's httpx is the module the import found,
// its Client is that module's own class, unchanged in the methods the twins
// use differently, and `client` is exactly an instance of it. Otherwise the
// plain post runs, exactly as written.
bool genuine_httpx_client(const Invocation& in, PyObject* client);

}  // namespace tsl::errwatch
