// The object store backend's calls that list the type directories of a
// root: the root's listing once, then each type directory's, asked together
// where the requests can (S3: all at once). Scans, reads across the type
// directories and the lookup by ID go through them.
#include <cerrno>
#include <utility>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "log.hpp"
#include "object_store_backend.hpp"
#include "object_store_read_ahead.hpp"

namespace tsl::runvault {

// The type directories of `root` (from its listing), the keys their
// listings take, and the file system that lists them.
struct ObjectStoreBackend::TypeDirectories {
  std::vector<Place> places;
  std::vector<Ref> keys;
  Ref file_system;

  // The files ending in `suffix` that `listing`, of places[i], names.
  std::vector<Place> files(const ObjectStoreBackend& backend, std::size_t i, Ref listing,
                           const NameSuffix& suffix) const {
    return backend.files_of(places[i], entries_of(listing.get(), keys[i].get()), suffix);
  }
};

ObjectStoreBackend::TypeDirectories ObjectStoreBackend::listed_type_directories(const Place& root) const {
  TypeDirectories dirs{type_directories(root), {}, file_system_of(root)};
  for (const Place& type_dir : dirs.places) dirs.keys.push_back(key_of(type_dir));
  return dirs;
}

// The type directories of `root`, from its listing. A root that is an
// object, not a directory, raises NotADirectoryError, as a local root that
// is a file does: an empty store would hide the misconfiguration.
std::vector<Place> ObjectStoreBackend::type_directories(const Place& root) const {
  Ref file_system = file_system_of(root);
  Ref key = key_of(root);
  Ref listing = requests_.list_root(file_system.get(), key.get());
  DirectoryListing entries = entries_of(listing.get(), key.get());
  if (entries.is_object) {
    Ref shown = text_without_userinfo(root.path());
    errno = ENOTDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
    throw_python_error();
  }
  std::vector<Place> type_dirs;
  for (ListedEntry& entry : entries.entries) {
    if (entry.directory) type_dirs.push_back(child(root, entry.name.get()));
  }
  return type_dirs;
}

// The entries of `directory` whose names end in the suffix, as places.
std::vector<Place> ObjectStoreBackend::files_of(const Place& directory, DirectoryListing&& listing,
                                                const NameSuffix& suffix) const {
  std::vector<Place> files;
  if (listing.is_object) return files;
  for (ListedEntry& entry : listing.entries) {
    if (!ends_with(entry.name.get(), suffix.text)) continue;
    Place file = child(directory, entry.name.get());
    file.set_listed(std::move(entry.details));
    files.push_back(std::move(file));
  }
  return files;
}

void ObjectStoreBackend::for_each_type_directory(const Place& root, const VisitPlace& visit) const {
  for (Place& type_dir : type_directories(root)) {
    if (visit(type_dir)) return;
  }
}

// Nothing in what is not a directory, as for glob.
std::vector<Place> ObjectStoreBackend::files_in(const Place& directory, const NameSuffix& suffix) const {
  Ref file_system = file_system_of(directory);
  std::vector<Ref> keys;
  keys.push_back(key_of(directory));
  std::vector<Place> files;
  requests_.list_each(file_system.get(), keys, [&](std::size_t, Ref listing) {
    files = files_of(directory, entries_of(listing.get(), keys.front().get()), suffix);
    return true;
  });
  return files;
}

// The type directories' listings are asked for together where the
// requests can (S3: all at once, once the root's listing has named them),
// and handed over in listing order as each arrives: a directory's files
// are handled while the later listings are still on their way, and the
// listings after the one `visit` stops at are never waited for.
void ObjectStoreBackend::scan(const Place& root, const NameSuffix& suffix, const VisitListed& visit) const {
  TypeDirectories dirs = listed_type_directories(root);
  requests_.list_each(dirs.file_system.get(), dirs.keys, [&](std::size_t i, Ref listing) {
    std::vector<Place> files = dirs.files(*this, i, std::move(listing), suffix);
    return visit(dirs.places[i], files);
  });
}

// Where the requests can start reads without waiting (S3), every type
// directory's listing is started at once, and the reads of its files are
// started as soon as it is taken, across directories, ahead of their
// handling (read_ahead). Otherwise each directory is listed, then its
// files read in batches (read_each), one directory after another.
void ObjectStoreBackend::read_scan(const Place& root, const NameSuffix& suffix, const VisitRead& visit) const {
  TypeDirectories dirs = listed_type_directories(root);
  if (dirs.places.empty()) return;
  PyObject* file_system = dirs.file_system.get();
  const auto files_in_listing = [&](std::size_t i, Ref listing) {
    return dirs.files(*this, i, std::move(listing), suffix);
  };
  if (const std::size_t at_once = requests_.reads_at_once(file_system)) {
    return read_ahead(requests_, file_system, dirs.keys, files_in_listing, at_once, visit);
  }
  bool stopped = false;
  requests_.list_each(file_system, dirs.keys, [&](std::size_t i, Ref listing) {
    std::vector<Place> files = files_in_listing(i, std::move(listing));
    read_each(files, [&](Place& file, const ReadPlace& read) { return stopped = visit(file, read); });
    return stopped;
  });
}

// The lookup by ID in a fixed number of round trips: the root's listing,
// then every type directory's at once (scan), the first match taken in
// the order the one-by-one lookup meets it. A directory's error raises
// only when no directory before it matched, as one by one.
std::optional<Place> ObjectStoreBackend::first_in_type_directories(const Place& root, const NameSuffix& suffix) const {
  std::optional<Place> found;
  scan(root, suffix, [&](Place&, std::vector<Place>& files) {
    if (!files.empty()) found = std::move(files.front());
    return found.has_value();
  });
  return found;
}

}  // namespace tsl::runvault
