#include "full_collection_hold.hpp"

#include <climits>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"

namespace tsl {

namespace {

// A hold sets the oldest threshold to a mark of its own from the top of the
// int range, far above any count that generation reaches. The mark tells a
// hold whether the threshold is still the one it set: a value set since by
// anyone else, another hold included, is not. Any value in the range says a
// hold is on already.
constexpr long kMarkCount = 1L << 16;
constexpr long kFirstMark = INT_MAX - kMarkCount + 1;

long next_mark() {
  static unsigned long issued = 0;  // per process; holds are made under the interpreter lock
  return kFirstMark + static_cast<long>(issued++ % kMarkCount);
}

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
  long oldest_value() const {
    const long value = PyLong_AsLong(oldest());
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    return value;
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
  // Held already, by an outer hold or one on another thread: nothing of
  // ours to undo later. That hold ends with its own call.
  if (thresholds.oldest_value() >= kFirstMark) return;
  const long mark = next_mark();
  thresholds.set_oldest(check(PyLong_FromLong(mark)).get());
  mark_ = mark;
  saved_oldest_ = Ref::own(thresholds.oldest());
}

// Only the hold itself is undone: thresholds or the enabled flag that
// another thread set meanwhile stand, and a threshold no longer ours is left
// alone. Runs on every way out, with an exception pending or not; a failure
// here cannot replace the call's own outcome, so it is reported as
// unraisable.
FullCollectionHold::~FullCollectionHold() {
  if (!saved_oldest_ || !may_call_interpreter()) return;
  const ErrorScope keep;
  try {
    const Thresholds thresholds;
    if (thresholds.oldest_value() == mark_) thresholds.set_oldest(saved_oldest_.get());
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace tsl
