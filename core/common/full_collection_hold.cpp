#include "full_collection_hold.hpp"

#include <climits>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"

namespace tsl {

namespace {

// Above any count the oldest generation can reach, and the mark by which a
// hold knows the threshold is still the one it set.
constexpr long kHeldThreshold = INT_MAX;

Ref gc_function(PyObject* name) {
  Ref gc = import_module("gc"_name);
  return getattr(gc.get(), name);
}

// The three thresholds, youngest generation first, as gc.get_threshold()
// gives them.
class Thresholds {
 public:
  Thresholds() : values_(call(gc_function("get_threshold"_name).get())) {
    if (!PyTuple_Check(values_.get()) || PyTuple_GET_SIZE(values_.get()) != 3) {
      raise(PyExc_TypeError, "gc.get_threshold() returned %.200s, not a tuple of three ints",
            Py_TYPE(values_.get())->tp_name);
    }
  }
  PyObject* oldest() const { return PyTuple_GET_ITEM(values_.get(), 2); }
  bool oldest_is_held() const {
    const long value = PyLong_AsLong(oldest());
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    return value == kHeldThreshold;
  }
  // Sets the oldest generation's threshold and gives the two younger ones
  // back as they were read, so nothing else changes.
  void set_oldest(PyObject* oldest) const {
    call(gc_function("set_threshold"_name).get(),
         {PyTuple_GET_ITEM(values_.get(), 0), PyTuple_GET_ITEM(values_.get(), 1), oldest});
  }

 private:
  Ref values_;
};

}  // namespace

FullCollectionHold::FullCollectionHold() {
  const Thresholds thresholds;
  // Already held, by an outer hold or by whoever set it so: nothing of ours
  // to undo later.
  if (thresholds.oldest_is_held()) return;
  Ref held = check(PyLong_FromLong(kHeldThreshold));
  thresholds.set_oldest(held.get());
  saved_oldest_ = Ref::own(thresholds.oldest());
}

// Only the hold itself is undone: thresholds or the enabled flag that
// another thread set meanwhile stand, and a threshold no longer ours is left
// alone. Runs on every way out, with an exception pending or not; a failure
// here cannot replace the call's own outcome, so it is reported as
// unraisable.
FullCollectionHold::~FullCollectionHold() {
  if (!saved_oldest_) return;
  const ErrorScope keep;
  try {
    const Thresholds thresholds;
    if (thresholds.oldest_is_held()) thresholds.set_oldest(saved_oldest_.get());
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace tsl
