// How many objects, and how many bytes, an object store's reads hold at
// once: the batches of read_each and the reads ahead of read_scan.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "backend.hpp"

namespace tsl::runvault {

// Objects fetched per batch call of a listing: enough to keep the file
// system's connections busy, few enough that a listing holds a bounded
// number of unparsed files at once.
inline constexpr std::size_t kReadBatch = 256;

// Bytes fetched per batch call, by the sizes the listing gave. A batch is
// held whole until the listing has parsed it, so a count alone let memory
// grow with the files' size (eight damaged 50 MB files raised a listing's
// peak by 797 MB, where a local disk, one file at a time, needs 131 MB).
// 32 MB keeps batches of records up to 128 kB at their full count, and the
// ten connections of s3fs's pool busy for files up to 3 MB: measured at
// 20 ms a request, reading 1 MB files took 0.55 s with it, 0.72 s with no
// budget, 1.24 s with 4 MB. A file larger than this is read alone.
inline constexpr std::size_t kReadBudgetBytes = std::size_t{32} << 20;

// What `file` counts against the budget: the size the listing gave, capped
// at the budget; the whole budget when the listing gave none. It only
// shapes the batches: a read takes the object whole, whatever its size is
// by then.
std::size_t budgeted_size(const Place& file);

// Where the batch of `files` that starts at `start` ends: its first file,
// then as many more as kReadBatch and kReadBudgetBytes allow. A file without
// a listed size counts as the whole budget, so it is read alone, as is any
// file larger than the budget.
std::size_t batch_end(const std::vector<Place>& files, std::size_t start);

}  // namespace tsl::runvault
