// The store's one seam to where results live. Every operation resolves the
// path it starts from once (backend_for) into one of three backends and then
// runs one code path over this interface:
//
//   native_local_backend.cpp   a standard local path: the native file calls
//   path_methods_backend.cpp   any other local path: the path object's methods
//   object_store_backend.cpp   an fsspec-backed root (s3://, memory://, ...)
//
// The two local backends are twins: same values, same exceptions, same log
// lines, same audit events. Each primitive says which pathlib call it stands
// for, so that a backend for a new kind of root has one list to follow.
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

// A file or directory of the store as a backend addresses it: its path object
// and, on the native backend, its file-system name. The native backend makes
// a child's path object only when something asks for it (a returned path, a
// log line, an audit hook), so a listing of many files makes none.
class Place {
 public:
  Place() = default;
  // A place reached through its path object alone.
  explicit Place(Ref path) noexcept : path_(std::move(path)) {}
  // A place the native calls reach as `native`.
  Place(Ref path, std::string native) noexcept : path_(std::move(path)), native_(std::move(native)), named_(true) {}
  // The entry of the natively named directory `parent` that the file system
  // spells `native_name` and Python `name` (a str, or null: decoded when
  // needed). Its path object, `parent / name`, is made when first asked for,
  // so `parent` must outlive it.
  static Place native_child(const Place& parent, Ref name, std::string_view native_name);

  // The path object.
  PyObject* path() const;
  // The file-system name; meaningful only while named().
  const std::string& native() const noexcept { return native_; }
  // Whether the native calls can reach this place (the file system can name it).
  bool named() const noexcept { return named_; }
  // Set by the listing of the root that found this place to be a directory.
  bool known_directory = false;
  // Set by backend_for for a pathlib path, which renames over a file with
  // `replace`; a UPath of a local file system does so with `rename`.
  bool pathlib_path = false;

 private:
  mutable Ref path_;
  const Place* parent_ = nullptr;  // with name_ (or the last part of native_), while path_ waits to be made
  mutable Ref name_;
  std::size_t name_start_ = 0;  // where that last part starts in native_
  std::string native_;
  bool named_ = false;
};

// The files of a directory whose names end in `suffix` (a str): what
// `glob("*" + suffix)` finds there, with the pattern characters of the
// suffix standing for themselves.
struct NameSuffix {
  PyObject* text;  // borrowed for the call
};

using VisitPlace = std::function<bool(Place&)>;  // true: stop
// A file and its read (Path.read_bytes()), made when called.
using ReadPlace = std::function<Ref()>;
using VisitRead = std::function<bool(Place&, const ReadPlace&)>;  // true: stop

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // Path.exists().
  virtual bool exists(const Place& place) const = 0;
  // The entry `name` (a str) of `directory`: `directory / name`.
  virtual Place child(const Place& directory, PyObject* name) const = 0;
  // Path.iterdir() of the root, keeping each entry Path.is_dir() finds to be
  // a directory, in listing order, until `visit` returns true.
  virtual void for_each_type_directory(const Place& root, const VisitPlace& visit) const = 0;
  // Path.glob() of the files ending in `suffix`, in listing order, until
  // `visit` returns true. Finds nothing in what is not a directory.
  virtual void for_each_file(const Place& directory, const NameSuffix& suffix, const VisitPlace& visit) const = 0;
  // Path.read_bytes().
  virtual Ref read(const Place& file) const = 0;
  // Path.mkdir(parents=True, exist_ok=True).
  virtual void make_directories(const Place& directory) const = 0;
  // A save's write of `data`, whole: readers see the old file or the new one.
  virtual void publish(const Place& file, PyObject* data) const = 0;
  // Path.unlink(): false when the file was already gone.
  virtual bool remove(const Place& file) const = 0;
  // The first file for_each_file would visit; the directory is read no
  // further. nullopt when there is none.
  virtual std::optional<Place> first_file(const Place& directory, const NameSuffix& suffix) const = 0;
  // Path.exists() of a directory the operation lists next. A backend whose
  // listing of an absent directory simply finds nothing may answer true
  // without asking.
  virtual bool may_list(const Place& directory) const { return exists(directory); }
  // Path.read_bytes() of a file that may be gone: null when Path.exists()
  // says it is not there.
  virtual Ref read_if_present(const Place& file) const;
  // for_each_file, handing `visit` each file with its read. A backend may
  // fetch the files of a batch ahead, concurrently, and hand them over in the
  // same order; an error of the store itself then raises from here.
  virtual void for_each_file_read(const Place& directory, const NameSuffix& suffix, const VisitRead& visit) const;
  // Whether remove_all removes many files in fewer requests than remove()
  // of each would make.
  virtual bool removes_in_batches() const { return false; }
  // remove() of each of `files`, in order, calling `removed(i)` for each
  // file i it removed; an error raises at the first file it concerns.
  virtual void remove_all(const std::vector<Place>& files, const std::function<void(std::size_t)>& removed) const;
};

// The backend for `path` (a root, a type directory or a result file), with
// `path` as a place of it. Chosen by what the path object is (see
// backend.cpp), before the operation touches the store.
const StoreBackend& backend_for(const Invocation& in, PyObject* path, Place& place);

// The backends, each defined in its own file.
const StoreBackend& native_local_backend();
const StoreBackend& path_methods_backend();
const StoreBackend& object_store_backend();

}  // namespace tsl::runvault
