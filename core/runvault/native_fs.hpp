// The one seam to the operating system's file calls. It serves the fast paths
// taken when the simulations directory is a standard local pathlib path; on
// platforms without it (or for any other path object) the store goes through
// the path object's own methods instead.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ref.hpp"

namespace tsl::runvault::native_fs {

// Remembers the standard path class this platform's fast paths accept.
void remember_standard_path_class(PyObject* pathlib);

// The file-system path of `path` when it is exactly the standard concrete
// path class and the platform has the fast paths; nullopt otherwise.
std::optional<std::string> local_path_of(PyObject* path);

std::string join(std::string_view directory, std::string_view name);

// Like Path.exists() and Path.is_dir(): a missing entry is false, other
// failures raise OSError.
bool exists(const std::string& path);
bool is_directory(const std::string& path);

enum class EntryType { directory, other, unknown };

struct Scan {
  bool readable;  // false: the directory could not be opened or read
  int error;      // errno when unreadable
};

// Calls visit(name, type) for each entry but "." and ".." in the order the
// file system lists them, until visit returns true. Runs without the
// interpreter lock: `visit` must not touch Python objects. An unreadable
// directory is reported, not raised: callers decide.
Scan scan_directory(const std::string& directory, const std::function<bool(std::string_view, EntryType)>& visit);

// The entries of a directory with their types, in listing order; like
// os.listdir(), an unreadable directory raises OSError.
std::vector<std::pair<std::string, EntryType>> list_directory(const std::string& directory);

// Whether a listed entry is a directory, following links like Path.is_dir().
bool is_directory_entry(const std::string& directory, std::string_view name, EntryType type);

// OSError naming `path` for `error`.
[[noreturn]] void raise_os_error(const std::string& path, int error);


// The whole file as bytes; OSError naming the file on failure.
Ref read_file(const std::string& path);

// Writes `data` to a temporary file beside `path`, then renames it over `path`; the temporary file is removed
// on failure. OSError naming the file on failure.
void publish_file(const std::string& path, PyObject* data);

// mkdir -p: an existing directory is no error.
void make_directories(const std::string& path);

// A str for a name read from the file system (surrogateescape, as os does),
// and the file-system bytes of a str (nullopt when it has none).
Ref decode_name(std::string_view name);
std::optional<std::string> encode_name(PyObject* text);

// A fresh name for a temporary file beside a result file: short, so any
// legal result name has a legal temporary beside it, unique across processes,
// and matched by no lookup or listing pattern.
std::string temporary_file_name();

}  // namespace tsl::runvault::native_fs
