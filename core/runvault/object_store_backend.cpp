// The backend of a root reached through an fsspec file system (s3://, gs://,
// memory://, ...): the path object's own methods, except where an object
// store has no local rename or answers a question more cheaply.
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "layout.hpp"
#include "path_methods_backend.hpp"

namespace tsl::runvault {

namespace {

class ObjectStoreBackend final : public PathMethodsBackend {
 public:
  // No rename exists here, and none is needed: one whole write_bytes is a
  // single upload that replaces the object all at once.
  void publish(const Place& file, PyObject* data) const override {
    call_method(file.path(), "write_bytes"_name, {data});
  }

  // The saved file is looked for in its type directory's listing, with a
  // glob of its ID. The file system answers a glob from its cached listing of
  // the directory, and the read that follows takes the object's size from
  // that same listing: a warm hit is one GET, and a miss leaves behind the
  // listing the full lookup then reuses. Asking for the object itself
  // (exists(), or reading it blind) costs a HEAD on every hit, or an extra
  // request on every miss. A name with pattern characters is left to the
  // full lookup.
  bool holds(const Place& type_dir, const Place&, PyObject* file_name) const override {
    if (holds_any_of(file_name, U"*?[")) return false;
    Ref pattern = concat({"*"_name, file_name});
    Ref matches = call_method(type_dir.path(), "glob"_name, {pattern.get()});
    bool found = false;
    for_each(matches.get(), [&](PyObject* match) {
      if (found) return;
      Ref name = getattr(match, "name"_name);
      found = PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), file_name) == 0;
    });
    return found;
  }
};

}  // namespace

const StoreBackend& object_store_backend() {
  static const ObjectStoreBackend backend;
  return backend;
}

}  // namespace tsl::runvault
