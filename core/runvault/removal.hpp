// What clearing does with the records its listing returned, for the
// backends' remove_all (backend.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "backend.hpp"
#include "common/function.hpp"

namespace tsl::runvault {

// Deletes each of `results` through whatever delete_simulation_result the
// module holds at that moment, in order; how many it deleted.
Py_ssize_t delete_each(const Invocation& in, PyObject* results);

// Removes `files` in order, calling `removed(i)` for each file i it removed;
// an error raises at the first file it concerns.
using RemoveFiles = std::function<void(std::vector<Place>& files, const std::function<void(std::size_t)>& removed)>;

// What delete_each does while the module's own deletion and lookup are bound
// (the same files removed, the same log lines in the same order, the same
// count), with one scan of `root` and `remove_files` for the removals.
Py_ssize_t remove_after_one_scan(const Invocation& in, const Place& root, PyObject* results,
                                 const RemoveFiles& remove_files);

}  // namespace tsl::runvault
