// The one seam to the operating system's file calls. Each call is the twin of
// a pathlib method on a standard local path: it fails as that method fails
// (same OSError, errno and file name, a str) and raises the same audit events
// with the same arguments, so a caller cannot tell which one ran. On platforms
// without these calls, `available` is false and every caller takes the path
// object's own methods instead.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ref.hpp"

// TSL_PORTABLE_FILES (the CMake option TESSALINE_PORTABLE_FILES) leaves them
// out where they exist, so the path-method route can be built and tested on
// a POSIX machine exactly as it runs on the platforms that lack them.
#if (defined(__unix__) || defined(__APPLE__)) && !defined(TSL_PORTABLE_FILES)
#define TSL_POSIX_FILES 1
#endif

namespace tsl::runvault::native_fs {

#if TSL_POSIX_FILES
inline constexpr bool available = true;
#else
inline constexpr bool available = false;
#endif

std::string join(std::string_view directory, std::string_view name);

// Path.exists() and Path.is_dir(): a missing entry (ENOENT, ENOTDIR, EBADF,
// ELOOP) is false, any other failure raises its OSError, or is false too
// where the running version says so (common/version_differences.hpp).
enum class Kind { missing, directory, other };
Kind kind_of(const std::string& path);
inline bool exists(const std::string& path) { return kind_of(path) != Kind::missing; }
inline bool is_directory(const std::string& path) { return kind_of(path) == Kind::directory; }

// Path.iterdir() read at once: the names but "." and ".." in the order the
// file system lists them; an unreadable directory raises ("os.listdir" or
// "os.scandir", as the running version's iterdir).
std::vector<std::string> list_directory(const std::string& directory);

// What Path.glob() reads of a directory it has found to be one ("os.scandir",
// naming it as the running version's glob does):
// calls visit(name) for each entry but "." and ".." in listing order until it
// returns true. False when the directory could not be read through, which
// glob takes as a directory without entries (the caller drops what it saw).
// Runs without the interpreter lock: `visit` must not touch Python objects.
bool scan_directory(const std::string& directory, const std::function<bool(std::string_view)>& visit);

// Path.stat().st_mtime, nullopt when the file is missing; other failures raise.
std::optional<double> modified_time(const std::string& path);

// Path.read_bytes() ("open"). A file too large to hold raises MemoryError.
Ref read_file(const std::string& path);

// Path.mkdir(parents=True, exist_ok=True), step for step ("os.mkdir").
void make_directories(const std::string& path);

// A save's write of `data` (exact bytes) as the result file `path`, the twin
// of the same steps through path methods: write a temporary file beside it
// ("open"), rename it over the result ("os.rename"); on failure remove the
// temporary file ("os.remove") and report the error against `path`, as one
// write_bytes of it would. When the temporary file may not be created
// (EACCES), the result file is written in place instead.
void publish_file(const std::string& path, PyObject* data);

// OSError naming `path` (as a str) for `error`.
[[noreturn]] void raise_os_error(const std::string& path, int error);

// A str for a name read from the file system (surrogateescape, as os does),
// and the file-system bytes of a str (nullopt when it has none).
Ref decode_name(std::string_view name);
std::optional<std::string> encode_name(PyObject* text);

// A fresh name for a temporary file beside a result file: short, so any
// legal result name has a legal temporary beside it, unique across processes,
// and matched by no lookup or listing pattern.
std::string temporary_file_name();

}  // namespace tsl::runvault::native_fs
