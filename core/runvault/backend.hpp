// The store's one seam to where results live. Every operation resolves the
// path it starts from once into a Place (place_for: the first row of the
// table in backend_table.cpp that takes the root) and then runs one code path over
// the places it reaches from there:
//
//   native_local_backend.cpp   a standard local path: the native file calls
//   path_methods_backend.cpp   any other local path: the path object's methods
//   object_store_backend.cpp   an fsspec root (s3://, memory://, ...): the
//                              file system's own calls, with S3's own
//                              requests on s3fs (s3_requests.cpp); its
//                              other parts are the object_store_* files
//
// The two local backends are twins: same values, same exceptions, same log
// lines, same audit events. Each primitive below says which pathlib call it
// stands for, so that a backend for a new kind of root has one list to
// follow: the pure virtual calls are what every backend writes, the others
// have generic definitions in backend.cpp that a backend may replace.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

class StoreBackend;
class Place;

// The files of a directory whose names end in `suffix` (a str): what
// `glob("*" + suffix)` finds there, with the pattern characters of the
// suffix standing for themselves.
struct NameSuffix {
  PyObject* text;  // borrowed for the call
};

using VisitPlace = std::function<bool(Place&)>;  // true: stop
// A file's read (Path.read_bytes()), made when called.
using ReadPlace = std::function<Ref()>;
using VisitRead = std::function<bool(Place&, const ReadPlace&)>;                       // true: stop
using VisitListed = std::function<bool(Place& directory, std::vector<Place>& files)>;  // true: stop

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // What every backend writes.

  // Path.exists().
  virtual bool exists(const Place& place) const = 0;
  // Path.iterdir() of the root, keeping each entry Path.is_dir() finds to be
  // a directory, in listing order, until `visit` returns true.
  virtual void for_each_type_directory(const Place& root, const VisitPlace& visit) const = 0;
  // Path.glob() of the files ending in `suffix`, in listing order. Finds
  // nothing in what is not a directory.
  virtual std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const = 0;
  // Path.read_bytes().
  virtual Ref read(const Place& file) const = 0;
  // Path.mkdir(parents=True, exist_ok=True).
  virtual void make_directories(const Place& directory) const = 0;
  // A save's write of `data`, whole: readers see the old file or the new one.
  virtual void publish(const Place& file, PyObject* data) const = 0;
  // Path.unlink(): false when the file was already gone.
  virtual bool remove(const Place& file) const = 0;

  // Generic, in backend.cpp; a backend replaces what it does better.

  // The place of `path`, a root this backend's row took.
  virtual Place place_of(const Invocation& in, PyObject* path) const;
  // The entry `name` (a str) of `directory`: `directory / name`.
  virtual Place child(const Place& directory, PyObject* name) const;
  // The first file files_in would give; nullopt when there is none. A
  // backend may stop reading the directory there.
  virtual std::optional<Place> first_file(const Place& directory, const NameSuffix& suffix) const;
  // Path.exists() of a directory the operation lists next. A backend whose
  // listing of an absent directory simply finds nothing may answer true
  // without asking.
  virtual bool may_list(const Place& directory) const;
  // Path.read_bytes() of a file that may be gone: null when Path.exists()
  // says it is not there, or when it is gone by the read.
  virtual Ref read_if_present(const Place& file) const;
  // Each of `files` with its read, in order, until `visit` returns true. A
  // backend may fetch a batch ahead, concurrently; an error of the store
  // itself then raises from here, at the file it concerns.
  virtual void read_each(std::vector<Place>& files, const VisitRead& visit) const;
  // Every type directory of `root` with its files ending in `suffix`:
  // for_each_type_directory, then files_in of each, in that order, until
  // `visit` returns true. A backend may list the type directories together.
  virtual void scan(const Place& root, const NameSuffix& suffix, const VisitListed& visit) const;
  // Every file ending in `suffix` of every type directory of `root`, with
  // its read, in scan order: scan, then read_each of each directory's
  // files, until `visit` returns true. A backend may list and read ahead,
  // across directories, raising each error where that order meets it.
  virtual void read_scan(const Place& root, const NameSuffix& suffix, const VisitRead& visit) const;
  // The first file ending in `suffix` of the first type directory of `root`
  // that has one: for_each_type_directory, then first_file of each, until
  // one is found (the lookup by ID). A backend may list the type
  // directories together, answering and raising as that order would: an
  // error of a directory after the one that answered never raises.
  virtual std::optional<Place> first_in_type_directories(const Place& root, const NameSuffix& suffix) const;
  // Path.exists() then Path.unlink() of a file a scan has just found: false
  // when it is not there (any more).
  virtual bool remove_found(const Place& file) const;
  // Removes `results` (the records a listing of `root` returned) while the
  // module's own deletion and lookup are bound: the same files removed, the
  // same log lines, in the same order, and their count, as deleting each
  // through delete_simulation_result. A backend whose calls no audit hook
  // sees may do it after one scan (one_scan_removal.hpp). By default nullopt:
  // the clear then deletes each itself.
  virtual std::optional<Py_ssize_t> remove_all(const Invocation& in, const Place& root, PyObject* results) const;
  // Removes, from the type directories a clear's listing scans (the one
  // `simulation_type` names, or all when it is None), the hidden temporaries
  // of saves killed midway that are older than kStaleTemporaryAge. By
  // default nothing: a backend whose saves are one whole upload leaves none.
  virtual void remove_stale_temporaries(const Place& root, PyObject* simulation_type) const;
};

// A save's temporary lives for one write of one file; one this old belongs to
// a save that was killed (docs/deliberate-choices.md says why a day).
inline constexpr double kStaleTemporaryAgeS = 24 * 60 * 60;

// Path.stat().st_mtime of a file, nullopt when it is gone.
using ModifiedAt = std::function<std::optional<double>(const Place& file)>;
// remove_stale_temporaries over a backend's own calls and `modified_at`.
void remove_stale_temporaries_by_age(const Place& root, PyObject* simulation_type, const ModifiedAt& modified_at);

// A file or directory of the store, with the backend that reaches it: its
// path object and, on the native backend, its file-system name. A native
// place makes its path object only when something asks for it (a returned
// path, a log line, an audit hook), so a listing of many files makes none.
class Place {
 public:
  // A place reached through its path object alone.
  Place(const StoreBackend& backend, Ref path) noexcept : backend_(&backend), path_(std::move(path)) {}
  // A place the native calls reach as `native`, with its path object.
  Place(const StoreBackend& backend, Ref path, std::string native) noexcept
      : backend_(&backend), path_(std::move(path)), native_(std::move(native)) {}
  // The entry of the natively named `directory` that the file system spells
  // `native_name` and Python `name` (a str, or null: decoded when needed).
  // Its path object, `directory / name`, is made when first asked for.
  static Place native_child(const Place& directory, Ref name, std::string_view native_name);

  const StoreBackend& backend() const noexcept { return *backend_; }
  // The path object.
  PyObject* path() const;
  // The file-system name, on the native backend.
  const std::string& native() const noexcept { return native_; }
  // What the listing that found this place said of it, kept by backends
  // that use it (an object store's file details); null otherwise.
  PyObject* listed() const noexcept { return listed_.get(); }
  void set_listed(Ref details) noexcept { listed_ = std::move(details); }

  // The backend's calls on this place (see StoreBackend).
  bool exists() const { return backend_->exists(*this); }
  Place child(PyObject* name) const { return backend_->child(*this, name); }
  void for_each_type_directory(const VisitPlace& visit) const { backend_->for_each_type_directory(*this, visit); }
  std::vector<Place> files_in(const NameSuffix& suffix) const { return backend_->files_in(*this, suffix); }
  std::optional<Place> first_file(const NameSuffix& suffix) const { return backend_->first_file(*this, suffix); }
  Ref read() const { return backend_->read(*this); }
  Ref read_if_present() const { return backend_->read_if_present(*this); }
  void make_directories() const { backend_->make_directories(*this); }
  void publish(PyObject* data) const { backend_->publish(*this, data); }
  bool remove() const { return backend_->remove(*this); }
  bool remove_found() const { return backend_->remove_found(*this); }
  bool may_list() const { return backend_->may_list(*this); }
  void scan(const NameSuffix& suffix, const VisitListed& visit) const { backend_->scan(*this, suffix, visit); }
  void read_scan(const NameSuffix& suffix, const VisitRead& visit) const { backend_->read_scan(*this, suffix, visit); }
  std::optional<Place> first_in_type_directories(const NameSuffix& suffix) const {
    return backend_->first_in_type_directories(*this, suffix);
  }

 private:
  const StoreBackend* backend_;
  mutable Ref path_;
  Ref directory_path_;  // with name_ (or the last part of native_), while path_ waits to be made
  mutable Ref name_;
  std::size_t name_start_ = 0;  // where that last part starts in native_
  std::string native_;
  Ref listed_;
};

// The place of `path` (a root, a type directory or a result file): the first
// row of the backend table (backend_table.cpp) that takes it makes it. Chosen by
// what the path object is, before the operation touches the store.
Place place_for(const Invocation& in, PyObject* path);

// The path methods of a pathlib path: the backend of the table's second row
// (backend_table.cpp, which names every backend), and where the native backend
// puts a place the file system cannot name.
const StoreBackend& path_methods_backend();

}  // namespace tsl::runvault
