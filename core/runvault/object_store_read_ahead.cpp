// The read-ahead queue of an object store's scan.
#include "object_store_read_ahead.hpp"

#include <deque>
#include <optional>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "object_store_read_budget.hpp"
#include "object_store_refusals.hpp"

namespace tsl::runvault {

namespace {

// One read started ahead of its handling, or the error that the listing
// of a directory met, raised when the handling reaches that directory.
struct Ahead {
  std::optional<Place> file;
  Ref started;
  std::size_t bytes = 0;
  Ref listing_error;
};

template <typename Fill>
void handle_in_order(std::deque<Ahead>& ahead, const Fill& fill, PyObject* file_system, const VisitRead& visit,
                     std::size_t& bytes_ahead) {
  while (!ahead.empty()) {
    Ahead next = std::move(ahead.front());
    ahead.pop_front();
    bytes_ahead -= next.bytes;
    if (next.listing_error) {
      PyErr_SetRaisedException(next.listing_error.release());
      throw_python_error();
    }
    Ref content;
    Ref failure;
    try {
      content = taken(next.started.get());
    } catch (const PythonError&) {
      if (!pending_error_is(PyExc_Exception)) throw;
      failure = Ref::steal(PyErr_GetRaisedException());
    }
    fill();  // the next reads start before this one is handled
    Place& file = *next.file;
    const auto raise_failure = [&] { raise_object(failure.get(), file_system, key_of(file).get()); };
    if (failure && !PyErr_GivenExceptionMatches(failure.get(), PyExc_FileNotFoundError)) raise_failure();
    const ReadPlace read = [&]() -> Ref {
      if (failure) raise_failure();
      return content;
    };
    if (visit(file, read)) return;
  }
}

// An error leaves the read: the requests it started and no longer waits
// for are cancelled, so that none outlives the file system object's
// session half done.
void cancel(std::deque<Ahead>& ahead, const std::vector<Ref>& listings) {
  for (const Ahead& pending : ahead) cancel_started(pending.started.get());
  for (const Ref& listing : listings) cancel_started(listing.get());
}

}  // namespace

void read_ahead(const ObjectStoreRequests& requests, PyObject* file_system, const std::vector<Ref>& keys,
                const FilesInListing& files_in_listing, std::size_t at_once, const VisitRead& visit) {
  const std::vector<Ref> listings = requests.start_listings(file_system, keys);
  std::deque<Ahead> ahead;
  std::vector<Place> files;
  std::size_t next_file = 0;
  std::size_t next_directory = 0;
  std::size_t bytes_ahead = 0;
  const auto fill = [&] {
    while (ahead.size() < at_once) {
      if (next_file == files.size()) {
        if (next_directory == keys.size()) return;
        const std::size_t i = next_directory++;
        try {
          Ref listing = unless_not_found_at(file_system, keys[i].get(), [&] { return taken(listings[i].get()); });
          files = files_in_listing(i, std::move(listing));
          next_file = 0;
        } catch (const PythonError&) {
          if (!pending_error_is(PyExc_Exception)) throw;
          ahead.push_back({std::nullopt, {}, 0, Ref::steal(PyErr_GetRaisedException())});
          next_directory = keys.size();  // nothing after it is handled
          files.clear();
          next_file = 0;
          return;
        }
        continue;
      }
      const std::size_t size = budgeted_size(files[next_file]);
      if (!ahead.empty() && size > kReadBudgetBytes - bytes_ahead) return;
      Place& file = files[next_file++];
      Ref key = key_of(file);
      ahead.push_back({std::move(file), requests.start_read(file_system, key.get()), size, {}});
      bytes_ahead += size;
    }
  };
  try {
    fill();
    handle_in_order(ahead, fill, file_system, visit, bytes_ahead);
  } catch (const PythonError&) {
    cancel(ahead, listings);
    throw;
  }
  // Stopped early: the reads still in flight finish on their own.
}

}  // namespace tsl::runvault
