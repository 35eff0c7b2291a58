// What the parts of the object store backend share: the requests an fsspec
// file system is asked for where S3 has better ones of its own (the plain
// ones in fsspec_requests.cpp, S3's in s3_requests.cpp), and the calls every
// part makes (object_store.cpp; ls_afresh in object_store_listing.cpp,
// rethrow_naming_refusal in object_store_refusals.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/ref.hpp"
#include "one_scan_removal.hpp"

namespace tsl::runvault {

using VisitListing = std::function<bool(std::size_t index, Ref listing)>;  // true: stop

class ObjectStoreRequests {
 public:
  virtual ~ObjectStoreRequests() = default;
  // Keywords of every whole read (cat_file, cat_ranges).
  virtual Ref read_keywords() const = 0;
  // The listing of the root directory `key` of `file_system`, asked afresh
  // (as ls_afresh gives it): when nothing is under it, an object at `key`
  // itself is listed, so that the root can be found to be an object.
  virtual Ref list_root(PyObject* file_system, PyObject* key) const = 0;
  // The listing of each directory `keys[i]` of `file_system`, asked afresh
  // (null when absent), handed to `visit` in the order of `keys` until it
  // returns true. Where the requests can, all are asked at once; a listing
  // after the one `visit` stopped at is never waited for, and its error
  // never raises.
  virtual void list_each(PyObject* file_system, const std::vector<Ref>& keys, const VisitListing& visit) const = 0;
  // How many whole reads may be in flight at once, ahead of their handling,
  // across directories (read_ahead); 0 where the requests cannot start a
  // read without waiting for it.
  virtual std::size_t reads_at_once(PyObject* file_system) const = 0;
  // The listings of `keys` (as list_each gives them) and the whole reads of
  // single objects, started now; each is taken, in any order, by
  // taken(). Only where reads_at_once is not 0.
  virtual std::vector<Ref> start_listings(PyObject* file_system, const std::vector<Ref>& keys) const = 0;
  virtual Ref start_read(PyObject* file_system, PyObject* key) const = 0;
  // `backend`'s remove_found of `file`, a file a scan has just listed.
  virtual bool remove_found(const StoreBackend& backend, const Place& file) const = 0;
  // Removes `files` (all of one file system and bucket) in order, calling
  // `removed(i)` for each file i removed; an error raises at the first file
  // it concerns.
  virtual void remove_files(const StoreBackend& backend, std::vector<Place>& files, const Removed& removed) const = 0;
};

// The object store backend's requests: fsspec's generic calls, and S3's
// own on s3fs.
const ObjectStoreRequests& fsspec_requests();
const ObjectStoreRequests& s3_requests();

// The file system object of a place, and the key it has there.
Ref file_system_of(const Place& place);
Ref key_of(const Place& place);

// fs.ls(key, detail=True, refresh=True): the entries of directory `key` as
// they are now; null when there is no such directory (an absent prefix, or a
// bucket that does not exist).
Ref ls_afresh(PyObject* file_system, PyObject* key);

// What a request that start_listings or start_read started answers, once it
// has (its error, raised as it came).
Ref taken(PyObject* started);
// A started request no longer waited for: cancelled (nothing if null),
// keeping the pending error.
void cancel_started(PyObject* started);
// A started request whose answer is not needed: waited for, its answer and
// its error (an Exception) dropped, so that it does not outlive the call.
void settle_started(PyObject* started);

// Whether the pending error is the file system's "not found".
bool pending_error_is_not_found();

// Raises the pending error of a request about `key`; a refusal of the
// store's keys (PermissionError from S3) first becomes one that names the
// request, the URL of `key` and the server's error code, never "None".
[[noreturn]] void rethrow_naming_refusal(PyObject* file_system, PyObject* key);

// What attempt(), a request about `key`, answers, or `absent` when the store
// answers "not found"; any other error raises, a refusal named as above.
template <typename Attempt, typename Answer = std::invoke_result_t<Attempt&>>
Answer unless_not_found_at(PyObject* file_system, PyObject* key, Attempt&& attempt, Answer absent = Answer()) {
  try {
    return unless_not_found(std::forward<Attempt>(attempt), std::move(absent));
  } catch (const PythonError&) {
    rethrow_naming_refusal(file_system, key);
  }
}

// A key's bucket (its first part) and the object key within that bucket.
std::pair<Ref, Ref> split_bucket(PyObject* key);

}  // namespace tsl::runvault
