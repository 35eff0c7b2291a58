// Removing the results a listing returned after one scan of the store: what
// a backend's remove_all (backend.hpp) may do instead of deleting each
// through delete_simulation_result, with the same files, log lines and count.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "backend.hpp"
#include "common/function.hpp"

namespace tsl::runvault {

// Called with the index of each file a removal removed.
using Removed = std::function<void(std::size_t index)>;
// Removes `files` in order, calling `removed(i)` for each file i it removed;
// an error raises at the first file it concerns.
using RemoveFiles = std::function<void(std::vector<Place>& files, const Removed& removed)>;

// What deleting each of `results` does while the module's own deletion and
// lookup are bound (the same files removed, the same log lines in the same
// order, the same count), with one scan of `root` and `remove_files` for the
// removals.
Py_ssize_t remove_after_one_scan(const Invocation& in, const Place& root, PyObject* results,
                                 const RemoveFiles& remove_files);

}  // namespace tsl::runvault
