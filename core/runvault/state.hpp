// The state of a runvault module object: what the common state holds, the
// standard objects its fast paths compare with, and their gates.
//
// Per process instead, with its reason where it is defined: only the seed of
// temporary file names (native_fs.cpp).
#pragma once

#include "common/function.hpp"
#include "common/gate.hpp"
#include "common/module.hpp"
#include "common/ref.hpp"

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

// One gate per fast path (common/gate.hpp); runvault/gates.cpp opens them.
struct Gates {
  Gate identity;      // the identity text and hash: json.dumps and hashlib.sha256 are the standard ones
  Gate local_path;    // the native file calls: pathlib's local class holds what it held at import
  Gate own_load;      // the cache lookup's probe: the namespace holds the module's own load and lookup
  KeptLookup fspath;  // the backend choice: __fspath__ on the last path class asked about
};

struct State final : ModuleState {
  using ModuleState::ModuleState;
  StandardObjects standard;
  Gates gates;

  void clear() noexcept override {
    gates.identity.close();
    gates.local_path.close();
    gates.own_load.close();
    gates.fspath.clear();
    standard = StandardObjects();
    ModuleState::clear();
  }
};

inline State& state_of(const Invocation& in) { return static_cast<State&>(in.module_state()); }

}  // namespace tsl::runvault
