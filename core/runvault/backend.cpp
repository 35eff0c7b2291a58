// Places, and the generic calls of every backend (backend_table.cpp picks
// the backend of a root).
#include "backend.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "native_fs.hpp"

namespace tsl::runvault {

// The child's native name is the directory's joined with `native_name`; name_start_ is the joined
// length minus that name's length, so path() can slice the last part back out.
Place Place::native_child(const Place& directory, Ref name, std::string_view native_name) {
  Place child(directory.backend(), Ref(), native_fs::join(directory.native(), native_name));
  // The parent's path object is made now if it was not already; only the child's own waits.
  child.directory_path_ = Ref::own(directory.path());
  child.name_ = std::move(name);
  child.name_start_ = child.native_.size() - native_name.size();
  return child;
}

// Made on first call and kept in path_: the name is decoded from native_ after name_start_ only
// when none was given, then joined as `directory_path_ / name_`. A place built with its path
// object skips all of this.
PyObject* Place::path() const {
  if (!path_) {
    if (!name_) name_ = native_fs::decode_name(std::string_view(native_).substr(name_start_));
    path_ = check(PyNumber_TrueDivide(directory_path_.get(), name_.get()));
  }
  return path_.get();
}

// The generic place has only its path object; native() stays empty.
Place StoreBackend::place_of(const Invocation&, PyObject* path) const { return Place(*this, Ref::own(path)); }

Place StoreBackend::child(const Place& directory, PyObject* name) const {
  return Place(*this, check(PyNumber_TrueDivide(directory.path(), name)));
}

// Lists the whole directory and keeps its first entry; a backend that can stop early overrides
// this.
std::optional<Place> StoreBackend::first_file(const Place& directory, const NameSuffix& suffix) const {
  std::vector<Place> files = files_in(directory, suffix);
  if (files.empty()) return std::nullopt;
  return std::move(files.front());
}

bool StoreBackend::may_list(const Place& directory) const { return exists(directory); }

// A file removed by another thread or process between the test and the read
// is gone, as if it had gone before the test: absent, as an object store's
// one GET answers it, not the read's FileNotFoundError.
Ref StoreBackend::read_if_present(const Place& file) const {
  if (!exists(file)) return {};
  return unless_not_found([&] { return read(file); });
}

// The read is passed unmade: `visit` runs it only if it wants the bytes, and returning true ends
// the loop before later files.
void StoreBackend::read_each(std::vector<Place>& files, const VisitRead& visit) const {
  for (Place& file : files) {
    if (visit(file, [&] { return read(file); })) return;
  }
}

void StoreBackend::scan(const Place& root, const NameSuffix& suffix, const VisitListed& visit) const {
  for_each_type_directory(root, [&](Place& type_dir) {
    std::vector<Place> files = files_in(type_dir, suffix);
    return visit(type_dir, files);
  });
}

// `stopped` carries the visitor's answer out of read_each so that scan stops at the same file.
void StoreBackend::read_scan(const Place& root, const NameSuffix& suffix, const VisitRead& visit) const {
  bool stopped = false;
  scan(root, suffix, [&](Place& type_dir, std::vector<Place>& files) {
    // Dispatched through the type directory's backend so that a backend's own read_each is the one
    // used.
    type_dir.backend().read_each(files,
                                 [&](Place& file, const ReadPlace& read) { return stopped = visit(file, read); });
    return stopped;
  });
}

std::optional<Place> StoreBackend::first_in_type_directories(const Place& root, const NameSuffix& suffix) const {
  std::optional<Place> found;
  // `found` is overwritten per directory; when none has a file, it ends as the last directory's
  // nullopt.
  for_each_type_directory(root, [&](Place& type_dir) {
    found = type_dir.first_file(suffix);
    return found.has_value();
  });
  return found;
}

// Short-circuits: remove runs only when exists reports the file present.
bool StoreBackend::remove_found(const Place& file) const { return exists(file) && remove(file); }

std::optional<Py_ssize_t> StoreBackend::remove_all(const Invocation&, const Place&, PyObject*) const {
  return std::nullopt;
}

void StoreBackend::remove_stale_temporaries(const Place&, PyObject*) const {}

namespace {

// ".tsl-<16 lower-case hex>.tmp", as native_fs::temporary_file_name makes it.
bool is_temporary_name(PyObject* name) {
  constexpr std::string_view kPrefix = ".tsl-", kSuffix = ".tmp";
  constexpr std::size_t kDigits = 16;
  Py_ssize_t size = 0;
  // A non-str name, or one that cannot be encoded as UTF-8, is not a temporary; its error is
  // cleared.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view view(text, static_cast<std::size_t>(size));
  // Length must be 5 + 16 + 4 = 25.
  if (view.size() != kPrefix.size() + kDigits + kSuffix.size() || !view.starts_with(kPrefix) ||
      !view.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view digits = view.substr(kPrefix.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_stale_in(const Place& directory, double cutoff, const ModifiedAt& modified_at) {
  const NameSuffix temporary{".tmp"_name};
  for (Place& file : directory.files_in(temporary)) {
    // Reading the name makes the path object of every listed .tmp file.
    if (!is_temporary_name(getattr(file.path(), "name"_name).get())) continue;
    try {
      const std::optional<double> modified = modified_at(file);
      // A file already gone (nullopt) or younger than the cutoff is left.
      if (modified && *modified < cutoff) file.remove();
    } catch (const PythonError&) {
      // Tidying up: a temporary that cannot be read or removed stays, and
      // the clear goes on.
      if (!pending_error_is(PyExc_OSError)) throw;
      PyErr_Clear();
    }
  }
}

}  // namespace

void remove_stale_temporaries_by_age(const Place& root, PyObject* simulation_type, const ModifiedAt& modified_at) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With kStaleTemporaryAgeS = 86400, a temporary modified 90000 s ago falls below the cutoff and
  // is removed; one modified 3600 s ago stays.
  const double cutoff = now - kStaleTemporaryAgeS;
  if (!root.may_list()) return;
  if (simulation_type != Py_None) {
    const Place type_dir = root.child(simulation_type);
    // Only the named type directory is tidied, and only when it can be listed.
    if (type_dir.may_list()) remove_stale_in(type_dir, cutoff, modified_at);
    return;
  }
  root.for_each_type_directory([&](Place& type_dir) {
    remove_stale_in(type_dir, cutoff, modified_at);
    // Never stops: every type directory is visited.
    return false;
  });
}

}  // namespace tsl::runvault
