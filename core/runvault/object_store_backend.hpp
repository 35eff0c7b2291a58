// The backend of a root reached through an fsspec file system (s3://, gs://,
// memory://, ...): a store that a team shares, which other machines change
// between any two calls. So:
// - every listing is asked afresh (no listing is kept from one call to the
//   next, whatever the file system object caches);
// - every object is addressed by its exact key: the file system's calls that
//   take a key literally (ls, cat_file, pipe_file, rm_file), never a glob;
// - an error of the store raises: only "not found" means absent;
// - reads of many objects go out in concurrent batches, bounded in count and
//   in bytes (object_store_read_budget.hpp);
// - a root the store cannot keep its answers true on is refused: one behind
//   a caching layer, whose local copies would answer for objects deleted or
//   rewritten since (object_store_refusals.hpp).
// Where S3 has better requests than fsspec's generic calls, the S3 row gives
// this backend S3's own (s3_requests.cpp); any other root gets fsspec's
// (fsspec_requests.cpp).
//
// Its calls on one object are in object_store_backend.cpp; those that list
// the type directories of a root (scans, the lookup by ID) in
// object_store_type_directories.cpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "backend.hpp"
#include "common/ref.hpp"
#include "object_store.hpp"
#include "object_store_listing.hpp"

namespace tsl::runvault {

class ObjectStoreBackend final : public StoreBackend {
 public:
  explicit ObjectStoreBackend(const ObjectStoreRequests& requests) noexcept : requests_(requests) {}

  // One object (object_store_backend.cpp).
  Place place_of(const Invocation& in, PyObject* path) const override;
  bool exists(const Place& place) const override;
  bool may_list(const Place&) const override;
  Ref read(const Place& file) const override;
  Ref read_if_present(const Place& file) const override;
  void read_each(std::vector<Place>& files, const VisitRead& visit) const override;
  void make_directories(const Place&) const override;
  void publish(const Place& file, PyObject* data) const override;
  bool remove(const Place& file) const override;
  bool remove_found(const Place& file) const override;
  std::optional<Py_ssize_t> remove_all(const Invocation& in, const Place& root, PyObject* results) const override;

  // The type directories of a root (object_store_type_directories.cpp).
  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override;
  std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const override;
  void scan(const Place& root, const NameSuffix& suffix, const VisitListed& visit) const override;
  void read_scan(const Place& root, const NameSuffix& suffix, const VisitRead& visit) const override;
  std::optional<Place> first_in_type_directories(const Place& root, const NameSuffix& suffix) const override;

 private:
  struct TypeDirectories;
  TypeDirectories listed_type_directories(const Place& root) const;
  std::vector<Place> type_directories(const Place& root) const;
  std::vector<Place> files_of(const Place& directory, DirectoryListing&& listing, const NameSuffix& suffix) const;

  const ObjectStoreRequests& requests_;
};

}  // namespace tsl::runvault
