// Knowing that `json.dumps(value, sort_keys=True)` is the standard library's
// own encoder, so that write_canonical_json may write its text instead.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/namespace.hpp"
#include "common/ref.hpp"
#include "common/type_snapshot.hpp"

namespace tsl {
class Invocation;
}

namespace tsl::runvault {

// A function as verified. The references are owned, so an unchanged pointer
// means the very same object.
struct VerifiedFunction {
  Ref function;
  Ref code;
  Ref defaults;
  Ref kwdefaults;

  void record(PyObject* verified);
  void forget();
  bool intact() const;
};

// The last verdict on the encoder, kept in the module's state: it holds while
// no dict the module's watch watches has changed since (see standard_json.cpp).
struct StandardJsonVerdict {
  StandardJsonVerdict() = default;
  ~StandardJsonVerdict() { forget(); }
  StandardJsonVerdict(const StandardJsonVerdict&) = delete;
  StandardJsonVerdict& operator=(const StandardJsonVerdict&) = delete;

  bool standard = false;
  std::uint64_t generation = 0;
  Ref json;
  VerifiedFunction dumps, init, encode, iterencode;
  Ref encoder_class;
  Ref c_encoder_class;
  TypeSnapshot encoder_class_version, c_encoder_class_version;

  bool still_holds(PyObject* namespace_json, std::uint64_t current_generation) const;
  void forget();
};

// True while `json` (what the calling function's namespace binds to that
// name) leads to the untouched standard encoder. Cheap while nothing it rests
// on has changed since the last call; sets no exception.
bool reaches_standard_json_dumps(const Invocation& in, PyObject* json);

}  // namespace tsl::runvault
