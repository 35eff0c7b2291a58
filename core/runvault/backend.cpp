// Places, and the choice of a backend for a path.
#include "backend.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "gates.hpp"
#include "native_fs.hpp"

namespace tsl::runvault {

Place Place::native_child(const Place& parent, Ref name, std::string_view native_name) {
  Place child(Ref(), native_fs::join(parent.native(), native_name));
  child.parent_ = &parent;
  child.name_ = std::move(name);
  child.name_start_ = child.native_.size() - native_name.size();
  return child;
}

PyObject* Place::path() const {
  if (!path_) {
    if (!name_) name_ = native_fs::decode_name(std::string_view(native_).substr(name_start_));
    path_ = check(PyNumber_TrueDivide(parent_->path(), name_.get()));
  }
  return path_.get();
}

// Three kinds of path, tested in this order:
// - a standard local path the native calls can name (gates.hpp says when):
//   the native file calls;
// - any other path that names a local file (os.PathLike: its class has
//   __fspath__, which is what promises a file-system path): its own methods,
//   with the same atomic save;
// - anything else is a store reached through its file system object (fsspec).
Ref StoreBackend::read_if_present(const Place& file) const {
  if (!exists(file)) return {};
  return read(file);
}

void StoreBackend::for_each_file_read(const Place& directory, const NameSuffix& suffix, const VisitRead& visit) const {
  for_each_file(directory, suffix, [&](Place& file) { return visit(file, [&] { return read(file); }); });
}

void StoreBackend::remove_all(const std::vector<Place>& files, const std::function<void(std::size_t)>& removed) const {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (remove(files[i])) removed(i);
  }
}

const StoreBackend& backend_for(const Invocation& in, PyObject* path, Place& place) {
  if (auto native = local_path_of(in, path)) {
    place = Place(Ref::own(path), std::move(*native));
    place.pathlib_path = true;
    return native_local_backend();
  }
  place = Place(Ref::own(path));
  place.pathlib_path = is_pathlib_path(in, path);
  if (place.pathlib_path || names_local_file(in, path)) return path_methods_backend();
  return object_store_backend();
}

}  // namespace tsl::runvault
