// The bounded twin of a delivery: the request that `post` would send, with
// one deadline for connecting, sending and receiving the answer's headers,
// and the answer left unread.
#pragma once

#include <Python.h>

#include <chrono>

#include "common/exit_barrier.hpp"
#include "common/function.hpp"

namespace tsl::errwatch {

struct State;

// The client's timeout, in seconds: each read and write of the plain post,
// and the whole of the bounded one.
inline constexpr double kRequestTimeoutS = 5.0;
// The same, as how long shutdown() waits for a batch on its way.
inline constexpr std::chrono::milliseconds kDeliveryDeadline{static_cast<long>(kRequestTimeoutS * 1000)};
// The exit barrier waits for a delivery under way to end.
static_assert(kDeliveryDeadline < exit_barrier::kExitWait);

// Makes the native helpers the bounded delivery hands to httpx; called once,
// by the import steps, after the module's function type exists.
void make_deadline_helpers(State& state, PyObject* module);

// Sends what client.post(url, json=batch, headers=headers) sends, on
// `client`, a genuine httpx.Client (gates.hpp), within kRequestTimeoutS, and
// closes the response without reading its body. Errors raise as post's would.
void send_within_deadline(const Invocation& in, PyObject* client, PyObject* url, PyObject* batch, PyObject* headers);

}  // namespace tsl::errwatch
