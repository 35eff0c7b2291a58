// The state of a runvault module object: what the common state holds, the
// standard objects its fast paths compare with, and their gates (gates.hpp).
//
// Per process instead, with its reason where it is defined: only the seed of
// temporary file names (native_fs.cpp).
#pragma once

#include "common/function.hpp"
#include "common/module.hpp"
#include "common/ref.hpp"
#include "gates.hpp"

namespace tsl::runvault {

// The standard objects as the module's import found them.
struct StandardObjects {
  Ref hashlib;
  Ref sha256;            // hashlib.sha256
  Ref path_class;        // pathlib.Path
  Ref local_path_class;  // the concrete class Path() makes here, where the native file calls exist
  // Each class of its method resolution order but `object` (which cannot
  // change), with a copy of its namespace: (class, namespace copy) pairs.
  Ref local_path_classes;
};

struct State final : ModuleState {
  using ModuleState::ModuleState;
  StandardObjects standard;
  Gates gates;

  void clear() noexcept override {
    gates.clear();
    standard = StandardObjects();
    ModuleState::clear();
  }
  void list_gates(GateStates& into) const override {
    ModuleState::list_gates(into);
    gates.list(into);
  }
};

inline State& state_of(const Invocation& in) { return static_cast<State&>(in.module_state()); }

}  // namespace tsl::runvault
