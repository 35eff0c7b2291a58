// The backend of a standard local path: the native file calls of native_fs,
// each the twin of the pathlib call it stands for. Path objects are made only
// for what leaves the store (a found file, a log line) and for audit hooks,
// when one listens. Its places all have a file-system name: a place the file
// system cannot name (native_name, below) is the path methods' from the
// start, and they answer for it as they would anyway.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "glob_pattern.hpp"
#include "native_fs.hpp"

namespace tsl::runvault {

namespace {

// The file-system name of `text` (a str) when the native calls can use it:
// it can be encoded, and it holds no NUL. nullopt otherwise, without an
// exception: the path's own methods then answer for that place, as they
// would anyway. Asked on each call: no fast path's gate, a fact of the name.
std::optional<std::string> native_name(PyObject* text) {
  std::optional<std::string> native = native_fs::encode_name(text);
  if (!native || native->find('\0') != std::string::npos) return std::nullopt;
  return native;
}

// Raises the audit event `event` with the argument tuple that
// `make_arguments()` returns, made only when a hook listens (PySys_Audit
// builds its arguments after finding one).
template <typename Make>
void audit_with(const char* event, Make&& make_arguments) {
  using Maker = std::remove_reference_t<Make>;
  PyObject* (*convert)(void*) = [](void* context) -> PyObject* {
    try {
      return (*static_cast<Maker*>(context))().release();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  };
  check_status(PySys_Audit(event, "O&", convert, static_cast<void*>(&make_arguments)));
}

class NativeLocalBackend final : public StoreBackend {
 public:
  Place place_of(const Invocation& in, PyObject* path) const override {
    Ref text = check(PyOS_FSPath(path));
    if (std::optional<std::string> native = native_name(text.get())) {
      return Place(*this, Ref::own(path), std::move(*native));
    }
    return path_methods_backend().place_of(in, path);
  }

  Place child(const Place& directory, PyObject* name) const override {
    if (std::optional<std::string> native = native_name(name)) {
      return Place::native_child(directory, Ref::own(name), *native);
    }
    return path_methods_backend().child(directory, name);
  }

  bool exists(const Place& place) const override { return native_fs::exists(place.native()); }

  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override {
    for (const std::string& name : native_fs::list_directory(root.native())) {
      Place type_dir = Place::native_child(root, Ref(), name);
      if (!native_fs::is_directory(type_dir.native())) continue;
      if (visit(type_dir)) return;
    }
  }

  std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const override {
    const std::vector<std::string> names = matching_names(directory, suffix, false);
    std::vector<Place> files;
    files.reserve(names.size());
    for (const std::string& name : names) {
      files.push_back(Place::native_child(directory, Ref(), name));
    }
    return files;
  }

  std::optional<Place> first_file(const Place& directory, const NameSuffix& suffix) const override {
    std::vector<std::string> names = matching_names(directory, suffix, true);
    if (names.empty()) return std::nullopt;
    return Place::native_child(directory, Ref(), names.front());
  }

  Ref read(const Place& file) const override { return native_fs::read_file(file.native()); }

  void remove_stale_temporaries(const Place& root, PyObject* simulation_type) const override {
    remove_stale_temporaries_by_age(root, simulation_type,
                                    [](const Place& file) { return native_fs::modified_time(file.native()); });
  }

  void make_directories(const Place& directory) const override { native_fs::make_directories(directory.native()); }

  // Exact bytes only: anything else is the path methods' to write (and to
  // refuse), whatever the namespace's orjson made.
  void publish(const Place& file, PyObject* data) const override {
    if (!PyBytes_CheckExact(data)) return path_methods_backend().publish(file, data);
    native_fs::publish_file(file.native(), data);
  }

  // The standard unlink is what runs here anyway.
  bool remove(const Place& file) const override { return path_methods_backend().remove(file); }

 private:
  // What Path.glob() of the suffix's pattern finds in `directory`, as names:
  // its audit event, then the directory read (without the interpreter lock)
  // and matched as plain text. A directory that cannot be read through
  // holds nothing, as for glob. A suffix the file system cannot name matches
  // nothing, but the directory is still read, as glob reads it.
  static std::vector<std::string> matching_names(const Place& directory, const NameSuffix& suffix, bool first_only) {
    audit_with("pathlib.Path.glob",
               [&] { return check(PyTuple_Pack(2, directory.path(), glob_pattern_for(suffix).get())); });
    const std::optional<std::string> ending = native_fs::encode_name(suffix.text);
    std::vector<std::string> names;
    const bool read_through = native_fs::scan_directory(directory.native(), [&](std::string_view name) {
      if (!ending || !name.ends_with(*ending)) return false;
      names.emplace_back(name);
      return first_only;
    });
    if (!read_through) names.clear();
    return names;
  }
};

}  // namespace

const StoreBackend& native_local_backend() {
  static const NativeLocalBackend backend;
  return backend;
}

}  // namespace tsl::runvault
