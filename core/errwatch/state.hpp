// The state of an errwatch module object: what the common state holds, the
// httpx objects the module's import found, the gate of the delivery's
// bounded twin and the native helpers that twin hands to httpx.
#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "common/function.hpp"
#include "common/gate.hpp"
#include "common/module.hpp"
#include "common/ref.hpp"

namespace tsl::errwatch {

// httpx as the module's import found it: the module, its Client class and
// the Client methods whose use differs between the two twins of a delivery
// (post and request run only in the plain one; build_request and send are
// called otherwise in the bounded one), as found on the class.
struct StandardHttpx {
  Ref module;
  Ref client_class;
  std::array<Ref, 4> client_methods;
  Gate::Basis methods_as_imported;  // their code and defaults at import
};

// The native functions the bounded delivery hands to httpx: the request's
// trace hook, and the read and write that stand in for a connection's own.
// Made once, at import; reached only through the requests they serve.
struct DeadlineHelpers {
  Ref trace, read, write;
};

struct State final : ModuleState {
  using ModuleState::ModuleState;
  StandardHttpx httpx;
  Gate genuine_httpx;  // the bounded delivery: httpx and its Client are the standard ones
  DeadlineHelpers deadline_helpers;
  // The threads whose flush has taken a batch and not yet delivered it, one
  // entry per flush (changed with the interpreter lock held).
  std::vector<unsigned long> flushing_threads;

  bool flush_under_way_elsewhere() const {
    const unsigned long self = PyThread_get_thread_ident();
    return std::any_of(flushing_threads.begin(), flushing_threads.end(),
                       [self](unsigned long thread) { return thread != self; });
  }

  void clear() noexcept override {
    genuine_httpx.close();
    httpx = StandardHttpx();
    deadline_helpers = DeadlineHelpers();
    ModuleState::clear();
  }
  void list_gates(GateStates& into) const override {
    ModuleState::list_gates(into);
    into.push_back({"genuine_httpx", genuine_httpx.is_open()});
  }
};

inline State& state_of(const Invocation& in) { return static_cast<State&>(in.module_state()); }

}  // namespace tsl::errwatch
