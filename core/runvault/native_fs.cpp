#include "native_fs.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <random>
#include <stdexcept>

#include "common/error.hpp"
#include "common/exit_barrier.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "common/version_differences.hpp"

#if TSL_POSIX_FILES
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#elif defined(_WIN32)
#include <process.h>
#endif

namespace tsl::runvault::native_fs {

namespace {

// The process ID decides when the name generator must reseed, so it is read
// the same way whether or not the file calls above are built: a build without
// them still forks on POSIX, and a forked child must not repeat its parent's
// names. Elsewhere the interpreter's own os.getpid() answers.
long long current_process_id() {
#if defined(__unix__) || defined(__APPLE__)
  return static_cast<long long>(::getpid());
#elif defined(_WIN32)
  return static_cast<long long>(::_getpid());
#else
  Ref os = import_module("os"_name);
  Ref pid = call_method(os.get(), "getpid"_name);
  const long long value = PyLong_AsLongLong(pid.get());
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  return value;
#endif
}

}  // namespace

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

Ref decode_name(std::string_view name) {
  return check(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

std::optional<std::string> encode_name(PyObject* text) {
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text));
  if (!encoded) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

[[noreturn]] void raise_os_error(const std::string& path, int error) {
  Ref filename = decode_name(path);
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
  throw_python_error();
}

namespace {

// Seeding from the system's entropy source is slow on some machines, so one
// generator per process is seeded once. A forked child gets a copy of its
// parent's state: it reseeds when it finds its process ID changed.
unsigned long long next_token() {
  static std::mt19937_64 generator;
  static long long seeded_for = -1;
  const long long process = current_process_id();
  if (seeded_for != process) {
    std::random_device entropy;
    generator.seed((static_cast<unsigned long long>(entropy()) << 32) ^ entropy() ^
                   static_cast<unsigned long long>(process));
    seeded_for = process;
  }
  return generator();
}

}  // namespace

std::string temporary_file_name() {
  char text[32];
  std::snprintf(text, sizeof text, ".tsl-%016llx.tmp", next_token());
  return text;
}

#if TSL_POSIX_FILES

namespace {

// File calls run without the interpreter lock, so other threads go on. Each
// such block copies errno into a local before it ends: PyEval_RestoreThread,
// which takes the lock back, may change errno.
//
// At exit, a thread the exit barrier closed on parks here instead of taking
// the lock back; where the interpreter ends the thread in
// PyEval_RestoreThread, its forced unwind leaves through this destructor,
// which is therefore not noexcept.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() noexcept(false) {
    if (must_park()) exit_barrier::park();
    PyEval_RestoreThread(state_);
  }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// The flags io.open uses for "rb" and "wb", which its "open" event reports.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

// Audit events carry paths as str. The text is made only when a hook listens:
// PySys_Audit builds its arguments after finding that one does.
PyObject* path_text(void* path) {
  const auto* native = static_cast<const std::string*>(path);
  return PyUnicode_DecodeFSDefaultAndSize(native->data(), static_cast<Py_ssize_t>(native->size()));
}
using Converter = PyObject* (*)(void*);
constexpr Converter kPathText = path_text;
void* text_of(const std::string& path) { return const_cast<std::string*>(&path); }

void audit_open(const std::string& path, const char* mode, int flags) {
  check_status(PySys_Audit("open", "O&si", kPathText, text_of(path), mode, flags));
}

// What pathlib treats as "not there" rather than as an error.
bool is_missing_errno(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now, reporting the error a deferred write may surface at close.
  bool close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writes the whole of `data` as the file `path` (created or truncated), like
// write_bytes: 0, or the errno of the step that failed.
int write_whole(const std::string& path, PyObject* data) {
  // `data` is immutable and owned by the caller for the whole call.
  const char* bytes = PyBytes_AS_STRING(data);
  const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
  audit_open(path, "w", kWriteFlags);
  int error = 0;
  {
    WithoutInterpreterLock unlocked;
    Descriptor file(::open(path.c_str(), kWriteFlags, 0666));
    if (file.get() < 0 || !write_all(file.get(), bytes, size) || !file.close()) error = errno;
  }
  return error;
}

// Removes a temporary file after a failed save, as unlink(missing_ok=True):
// whatever goes wrong here, the failure being reported stays the one to report.
void discard(const std::string& temporary) {
  ErrorScope keep;
  if (PySys_Audit("os.remove", "O&i", kPathText, text_of(temporary), -1) < 0) return;
  WithoutInterpreterLock unlocked;
  ::unlink(temporary.c_str());
}

std::string parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// pathlib's mkdir: try to make it; a missing parent is made first (with
// parents); any other failure is accepted only when exist_ok and the path is
// a directory by now, so an existing directory still costs one mkdir call.
void make_directory(const std::string& path, bool parents, bool exist_ok) {
  check_status(PySys_Audit("os.mkdir", "O&ii", kPathText, text_of(path), 0777, -1));
  int error = 0;
  {
    WithoutInterpreterLock unlocked;
    if (::mkdir(path.c_str(), 0777) != 0) error = errno;
  }
  if (error == 0) return;
  if (error == ENOENT) {
    const std::string parent = parent_of(path);
    if (!parents || parent == path) raise_os_error(path, error);
    make_directory(parent, true, true);
    make_directory(path, false, exist_ok);
    return;
  }
  if (!exist_ok || !is_directory(path)) raise_os_error(path, error);
}

}  // namespace

Kind kind_of(const std::string& path) {
  struct stat info;
  int error = 0;
  {
    WithoutInterpreterLock unlocked;
    if (::stat(path.c_str(), &info) != 0) error = errno;
  }
  if (error == 0) return S_ISDIR(info.st_mode) ? Kind::directory : Kind::other;
  if (is_missing_errno(error) || version_differences().path_tests_answer_every_os_error) return Kind::missing;
  raise_os_error(path, error);
}

std::optional<double> modified_time(const std::string& path) {
  struct stat info;
  int error = 0;
  {
    WithoutInterpreterLock unlocked;
    if (::stat(path.c_str(), &info) != 0) error = errno;
  }
  if (error == 0) return static_cast<double>(info.st_mtime);  // whole seconds will do for an age in days
  if (is_missing_errno(error)) return std::nullopt;
  raise_os_error(path, error);
}

namespace {

// Reads the entries of a directory; false with errno when it cannot be read.
bool read_entries(const std::string& directory, const std::function<bool(std::string_view)>& visit, int& error) {
  WithoutInterpreterLock unlocked;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) {
    error = errno;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (visit(name)) break;
  }
  ::closedir(stream);
  return error == 0;
}

// Path.glob() names the directory it scans as it joins it with its pattern's
// parts: with a trailing separator from 3.14 on (version_differences.hpp).
PyObject* scanned_directory_text(void* directory) {
  std::string text = *static_cast<const std::string*>(directory);
  if (!text.ends_with('/')) text += '/';
  return path_text(&text);
}

}  // namespace

std::vector<std::string> list_directory(const std::string& directory) {
  check_status(PySys_Audit(version_differences().iterdir_event, "O&", kPathText, text_of(directory)));
  std::vector<std::string> names;
  int error = 0;
  if (!read_entries(
          directory,
          [&](std::string_view name) {
            names.emplace_back(name);
            return false;
          },
          error)) {
    raise_os_error(directory, error);
  }
  return names;
}

bool scan_directory(const std::string& directory, const std::function<bool(std::string_view)>& visit) {
  const Converter scanned = version_differences().glob_scans_with_separator ? scanned_directory_text : kPathText;
  check_status(PySys_Audit("os.scandir", "O&", scanned, text_of(directory)));
  int error = 0;
  return read_entries(directory, visit, error);
}

Ref read_file(const std::string& path) {
  audit_open(path, "r", kReadFlags);
  std::string content;
  int error = 0;
  bool out_of_memory = false;
  {
    WithoutInterpreterLock unlocked;
    Descriptor file(::open(path.c_str(), kReadFlags));
    struct stat info;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
      error = errno;
    } else if (S_ISDIR(info.st_mode)) {
      error = EISDIR;
    } else {
      try {
        // One spare byte shows the end of the file in the same pass when the size holds.
        content.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t filled = 0;
        while (error == 0) {
          if (filled == content.size()) content.resize(content.size() * 2);
          const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
          if (got == 0) break;
          if (got > 0)
            filled += static_cast<std::size_t>(got);
          else if (errno != EINTR)
            error = errno;
        }
        content.resize(filled);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::length_error&) {
        out_of_memory = true;
      }
    }
  }
  if (out_of_memory) {
    // A file too large to hold is one more unreadable file, as for read_bytes.
    PyErr_NoMemory();
    throw_python_error();
  }
  if (error != 0) raise_os_error(path, error);
  return check(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
}

void publish_file(const std::string& path, PyObject* data) {
  const std::size_t slash = path.rfind('/');
  const std::string temporary =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + temporary_file_name();
  int error;
  try {
    error = write_whole(temporary, data);
  } catch (const PythonError&) {
    discard(temporary);
    throw;
  }
  if (error != 0) {
    discard(temporary);
    // The directory refuses new files; the result file itself may still take the write.
    if (error == EACCES) error = write_whole(path, data);
    if (error != 0) raise_os_error(path, error);
    return;
  }
  try {
    check_status(PySys_Audit("os.rename", "O&O&ii", kPathText, text_of(temporary), kPathText, text_of(path), -1, -1));
  } catch (const PythonError&) {
    discard(temporary);
    throw;
  }
  {
    WithoutInterpreterLock unlocked;
    if (::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    discard(temporary);
    raise_os_error(path, error);
  }
}

void make_directories(const std::string& path) { make_directory(path, true, true); }

#else  // no native file calls: every caller takes the path object's methods

[[noreturn]] static void unsupported() { raise(PyExc_SystemError, "native file calls are not available here"); }
Kind kind_of(const std::string&) { unsupported(); }
std::optional<double> modified_time(const std::string&) { unsupported(); }
std::vector<std::string> list_directory(const std::string&) { unsupported(); }
bool scan_directory(const std::string&, const std::function<bool(std::string_view)>&) { unsupported(); }
Ref read_file(const std::string&) { unsupported(); }
void publish_file(const std::string&, PyObject*) { unsupported(); }
void make_directories(const std::string&) { unsupported(); }

#endif

}  // namespace tsl::runvault::native_fs
