// The reads ahead of a scan on an object store whose requests can start a
// read without waiting for it (S3): every type directory's listing started
// at once, and the reads of its files started as soon as it is taken,
// across directories, ahead of their handling.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "backend.hpp"
#include "common/ref.hpp"
#include "object_store.hpp"

namespace tsl::runvault {

// The files of the listing of the directory keys[index].
using FilesInListing = std::function<std::vector<Place>(std::size_t index, Ref listing)>;

// Every file of the directories `keys` (files_in_listing of each listing)
// with its read, in order, until `visit` returns true. The listings are
// started at once; reads are started in the same order, up to `at_once`
// and kReadBudgetBytes (by the listed sizes; at least one) not yet handled,
// so the connections stay busy across directories while memory stays
// bounded as in read_each. Errors raise as one directory after another
// would meet them: a listing's once every file before it was handled, a
// read's at its file (an object gone since the listing reads as not
// found, as in read_each).
void read_ahead(const ObjectStoreRequests& requests, PyObject* file_system, const std::vector<Ref>& keys,
                const FilesInListing& files_in_listing, std::size_t at_once, const VisitRead& visit);

}  // namespace tsl::runvault
