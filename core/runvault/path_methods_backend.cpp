// The backend that works through the path object's own methods. It serves
// every local path the native calls may not stand in for: a PosixPath
// subclass, a patched class, a name the file system cannot hold (renaming
// with pathlib's `replace`), and a file:// or local:// UPath (renaming with
// `rename`, as a UPath of a local file system has no `replace`).
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "glob_pattern.hpp"
#include "native_fs.hpp"

namespace tsl::runvault {

namespace {

// unlink(missing_ok=True) of a temporary file after a failed save: the
// failure being reported stays the one to report.
void discard(PyObject* temporary) {
  ErrorScope keep;
  try {
    Ref unlink = getattr(temporary, "unlink"_name);
    call(unlink.get(), {}, {{"missing_ok"_name, Py_True}});
  } catch (const PythonError&) {
  }
}

// The OSError of a failed step of a save, re-raised against the result file
// `file_path`, as one write_bytes of it would report it; any other error goes
// on unchanged. Call with the error pending.
[[noreturn]] void raise_against(PyObject* file_path) {
  if (!pending_error_is(PyExc_OSError)) throw_python_error();
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref number = getattr(error.get(), "errno"_name);
  if (!PyLong_Check(number.get())) {
    PyErr_SetRaisedException(error.release());
    throw_python_error();
  }
  Ref reason = getattr(error.get(), "strerror"_name);
  Ref filename = check(PyOS_FSPath(file_path));
  Ref replacement = call(PyExc_OSError, {number.get(), reason.get(), filename.get()});
  PyErr_SetRaisedException(replacement.release());
  throw_python_error();
}

void write_whole(PyObject* file_path, PyObject* data) {
  try {
    call_method(file_path, "write_bytes"_name, {data});
  } catch (const PythonError&) {
    raise_against(file_path);
  }
}

// How a path class moves a file over another. pathlib's `replace` moves over
// an existing file everywhere. A UPath of a local file system has no
// `replace`; its `rename` moves with the file system's own move, which
// replaces the target as os.rename does.
enum class Rename { replace, rename };

class PathMethodsBackend final : public StoreBackend {
 public:
  explicit PathMethodsBackend(Rename rename) noexcept : rename_(rename) {}

  bool exists(const Place& place) const override;
  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override;
  std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const override;
  std::optional<Place> first_file(const Place& directory, const NameSuffix& suffix) const override;
  Ref read(const Place& file) const override;
  void make_directories(const Place& directory) const override;
  // A temporary file beside the result, renamed over it.
  void publish(const Place& file, PyObject* data) const override;
  bool remove(const Place& file) const override;
  void remove_stale_temporaries(const Place& root, PyObject* simulation_type) const override;

 private:
  // Path.glob() of the suffix's pattern, until `visit` returns true.
  void for_each_match(const Place& directory, const NameSuffix& suffix, const VisitPlace& visit) const;

  Rename rename_;
};

void PathMethodsBackend::remove_stale_temporaries(const Place& root, PyObject* simulation_type) const {
  remove_stale_temporaries_by_age(root, simulation_type, [](const Place& file) {
    return unless_not_found([&]() -> std::optional<double> {
      Ref status = call_method(file.path(), "stat"_name);
      const double modified = PyFloat_AsDouble(getattr(status.get(), "st_mtime"_name).get());
      if (modified == -1.0 && PyErr_Occurred()) throw_python_error();
      return modified;
    });
  });
}

bool PathMethodsBackend::exists(const Place& place) const {
  return is_true(call_method(place.path(), "exists"_name).get());
}

void PathMethodsBackend::for_each_type_directory(const Place& root, const VisitPlace& visit) const {
  Ref entries = call_method(root.path(), "iterdir"_name);
  Ref iterator = check(PyObject_GetIter(entries.get()));
  while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!is_true(call_method(entry.get(), "is_dir"_name).get())) continue;
    Place type_dir(*this, std::move(entry));
    if (visit(type_dir)) return;
  }
  if (PyErr_Occurred()) throw_python_error();
}

void PathMethodsBackend::for_each_match(const Place& directory, const NameSuffix& suffix,
                                        const VisitPlace& visit) const {
  Ref pattern = glob_pattern_for(suffix);
  Ref matches = call_method(directory.path(), "glob"_name, {pattern.get()});
  Ref iterator = check(PyObject_GetIter(matches.get()));
  while (Ref match = Ref::steal(PyIter_Next(iterator.get()))) {
    Place file(*this, std::move(match));
    if (visit(file)) return;
  }
  if (PyErr_Occurred()) throw_python_error();
}

std::vector<Place> PathMethodsBackend::files_in(const Place& directory, const NameSuffix& suffix) const {
  std::vector<Place> files;
  for_each_match(directory, suffix, [&](Place& file) {
    files.push_back(std::move(file));
    return false;
  });
  return files;
}

// The glob is read no further than its first match.
std::optional<Place> PathMethodsBackend::first_file(const Place& directory, const NameSuffix& suffix) const {
  std::optional<Place> first;
  for_each_match(directory, suffix, [&](Place& file) {
    first = std::move(file);
    return true;
  });
  return first;
}

Ref PathMethodsBackend::read(const Place& file) const { return call_method(file.path(), "read_bytes"_name); }

void PathMethodsBackend::make_directories(const Place& directory) const {
  Ref mkdir = getattr(directory.path(), "mkdir"_name);
  call(mkdir.get(), {}, {{"parents"_name, Py_True}, {"exist_ok"_name, Py_True}});
}

// Readers see the old file or the new one, never a part: the bytes go to a
// temporary file that is then renamed over the result file. A directory that
// refuses new files (EACCES) may still hold a result file that takes the
// write: then it is written in place, as one whole write. The native twin is
// native_fs::publish_file.
void PathMethodsBackend::publish(const Place& file, PyObject* data) const {
  PyObject* file_path = file.path();
  Ref temporary_name = new_str(native_fs::temporary_file_name().c_str());
  Ref temporary = call_method(file_path, "with_name"_name, {temporary_name.get()});
  try {
    call_method(temporary.get(), "write_bytes"_name, {data});
  } catch (const PythonError&) {
    const bool refused = pending_os_errno() == EACCES;
    discard(temporary.get());
    if (!refused) raise_against(file_path);
    PyErr_Clear();
    return write_whole(file_path, data);
  }
  try {
    call_method(temporary.get(), rename_ == Rename::replace ? "replace"_name : "rename"_name, {file_path});
  } catch (const PythonError&) {
    discard(temporary.get());
    raise_against(file_path);
  }
}

// Another process may remove the file between the existence test and the
// removal; it is gone either way, but not by this call.
bool PathMethodsBackend::remove(const Place& file) const {
  return unless_not_found(
      [&] {
        call_method(file.path(), "unlink"_name);
        return true;
      },
      false);
}

}  // namespace

const StoreBackend& path_methods_backend() {
  static const PathMethodsBackend backend(Rename::replace);
  return backend;
}

const StoreBackend& local_upath_backend() {
  static const PathMethodsBackend backend(Rename::rename);
  return backend;
}

}  // namespace tsl::runvault
