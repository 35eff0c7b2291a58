// The plain requests of the object store backend: fsspec's generic calls,
// one after another, for every root whose file system is not s3fs's (and
// for s3fs's when its gate is closed).
#include <cstddef>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "object_store.hpp"

namespace tsl::runvault {

namespace {

class FsspecRequests final : public ObjectStoreRequests {
 public:
  Ref read_keywords() const override { return new_dict(); }

  Ref list_root(PyObject* file_system, PyObject* key) const override { return ls_afresh(file_system, key); }

  // fsspec's generic calls wait for each request.
  std::size_t reads_at_once(PyObject*) const override { return 0; }
  std::vector<Ref> start_listings(PyObject*, const std::vector<Ref>&) const override {
    raise(PyExc_SystemError, "fsspec's generic calls start no request ahead");
  }
  Ref start_read(PyObject*, PyObject*) const override {
    raise(PyExc_SystemError, "fsspec's generic calls start no request ahead");
  }

  void list_each(PyObject* file_system, const std::vector<Ref>& keys, const VisitListing& visit) const override {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (visit(i, ls_afresh(file_system, keys[i].get()))) return;
    }
  }

  bool remove_found(const StoreBackend& backend, const Place& file) const override {
    return backend.StoreBackend::remove_found(file);
  }

  void remove_files(const StoreBackend& backend, std::vector<Place>& files, const Removed& removed) const override {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (backend.remove(files[i])) removed(i);
    }
  }
};

}  // namespace

const ObjectStoreRequests& fsspec_requests() {
  static const FsspecRequests requests;
  return requests;
}

}  // namespace tsl::runvault
