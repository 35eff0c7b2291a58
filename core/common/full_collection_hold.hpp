// Holding off the collector's full collections while one call builds many
// tracked objects that all stay alive until it returns.
//
// Each full collection walks every tracked object, and the collector starts
// one whenever the survivors moved to the oldest generation since the last
// one reach a quarter of what that generation held then. A call that keeps
// every object it makes meets that rule again and again, each time over
// everything made so far: its cost grows faster than the work. Raising the
// oldest generation's threshold for the call keeps the young collections (so
// short-lived cycles are still found, and gc.callbacks still see them) and
// leaves one full collection owed afterwards, over what is then alive.
// Switching the collector off instead would postpone the young collections
// too, and gc.freeze() would touch what the application froze.
//
// The thresholds have no C API, so the collector is asked through the gc
// module, four calls per hold.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tsl {

class FullCollectionHold {
 public:
  FullCollectionHold();
  ~FullCollectionHold();
  FullCollectionHold(const FullCollectionHold&) = delete;
  FullCollectionHold& operator=(const FullCollectionHold&) = delete;

 private:
  Ref saved_oldest_;  // empty when this hold changed nothing
  long mark_ = 0;     // the oldest threshold while this hold is on
};

}  // namespace tsl
