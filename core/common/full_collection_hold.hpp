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
// leaves at most one full collection due afterwards (when the rule was met
// meanwhile), over what is then alive. Switching the collector off instead
// would postpone the young collections too, and gc.freeze() would touch what
// the application froze.
//
// Only the hold is undone, never the enabled flag or a threshold someone
// else set meanwhile. A hold made while another is on (a listing inside a
// logger, listings on two threads) changes nothing and rests on that one,
// which ends with its own call.
//
// The thresholds have no C API, so the collector is asked through the gc
// module: four calls per hold, about a microsecond.
//
// On for every version the modules run on, measured (benchmarks/run.py
// --collector, docs/performance.md): 3.12 to 3.15 all keep three generations
// and start full collections by the rule above (3.14 and 3.15, like 3.13,
// with a young threshold of 2000), and the hold keeps them out of the call on
// each. Listing 100,000 results on 3.14 took 2.75 s of thread CPU with the
// hold and 3.87 s without it (four full collections per call), on 3.15
// 2.75 s and 4.22 s. Below about 10,000 results no full collection comes due
// during a listing, and the hold changes nothing. A version whose collector
// ignores the oldest threshold would get nothing from it, and would leave it
// off (version_differences.hpp).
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
