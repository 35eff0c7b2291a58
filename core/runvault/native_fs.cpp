#include "native_fs.hpp"

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

#if defined(__unix__) || defined(__APPLE__)
#define TSL_POSIX_FILES 1
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <process.h>
#endif

namespace tsl::runvault::native_fs {

namespace {

PyObject* standard_path_class = nullptr;

long long current_process_id() {
#if TSL_POSIX_FILES
  return static_cast<long long>(::getpid());
#elif defined(_WIN32)
  return static_cast<long long>(::_getpid());
#else
  return 0;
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
    generator.seed((static_cast<unsigned long long>(entropy()) << 32) ^ entropy() ^ static_cast<unsigned long long>(process));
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

// File calls run without the interpreter lock, so other threads go on.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// What pathlib treats as "not there" rather than as an error.
bool is_missing_errno(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

// 1: is a directory, 0: exists but is not, -1: missing.
int probe(const std::string& path) {
  struct stat info;
  int result;
  {
    WithoutInterpreterLock unlocked;
    result = stat(path.c_str(), &info);
  }
  if (result == 0) return S_ISDIR(info.st_mode) ? 1 : 0;
  if (is_missing_errno(errno)) return -1;
  raise_os_error(path, errno);
}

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

std::string parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace

void remember_standard_path_class(PyObject* pathlib) {
  if (standard_path_class == nullptr) standard_path_class = getattr(pathlib, "PosixPath"_name).release();
}

std::optional<std::string> local_path_of(PyObject* path) {
  if (standard_path_class == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(path)) != standard_path_class) {
    return std::nullopt;
  }
  Ref text = check(PyOS_FSPath(path));
  Ref encoded = check(PyUnicode_EncodeFSDefault(text.get()));
  std::string native(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (native.find('\0') != std::string::npos) return std::nullopt;
  return native;
}

bool exists(const std::string& path) { return probe(path) >= 0; }
bool is_directory(const std::string& path) { return probe(path) == 1; }

Scan scan_directory(const std::string& directory, const std::function<bool(std::string_view, EntryType)>& visit) {
  WithoutInterpreterLock unlocked;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return {false, errno};
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::unknown;
#ifdef DT_DIR
    if (entry->d_type == DT_DIR) type = EntryType::directory;
    else if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) type = EntryType::other;
#endif
    if (visit(name, type)) break;
  }
  ::closedir(stream);
  return {error == 0, error};
}

std::vector<std::pair<std::string, EntryType>> list_directory(const std::string& directory) {
  std::vector<std::pair<std::string, EntryType>> entries;
  const Scan listing = scan_directory(directory, [&](std::string_view name, EntryType type) {
    entries.emplace_back(name, type);
    return false;
  });
  if (!listing.readable) raise_os_error(directory, listing.error);
  return entries;
}

bool is_directory_entry(const std::string& directory, std::string_view name, EntryType type) {
  if (type != EntryType::unknown) return type == EntryType::directory;
  return is_directory(join(directory, name));
}

Ref read_file(const std::string& path) {
  std::string content;
  int error = 0;
  {
    WithoutInterpreterLock unlocked;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
      error = errno;
    } else if (S_ISDIR(info.st_mode)) {
      error = EISDIR;
    } else {
      // One spare byte shows the end of the file in the same pass when the size holds.
      content.resize(static_cast<std::size_t>(info.st_size) + 1);
      std::size_t filled = 0;
      while (error == 0) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got == 0) break;
        if (got > 0) filled += static_cast<std::size_t>(got);
        else if (errno != EINTR) error = errno;
      }
      content.resize(filled);
    }
  }
  if (error != 0) raise_os_error(path, error);
  return check(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
}

void publish_file(const std::string& path, PyObject* data) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string temporary = directory + temporary_file_name();
  const char* bytes = PyBytes_AS_STRING(data);
  const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
  const std::string* failed_path = nullptr;
  int error = 0;
  {
    // `data` is immutable and owned by the caller for the whole call.
    WithoutInterpreterLock unlocked;
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() < 0 || !write_all(file.get(), bytes, size) || !file.close()) {
      failed_path = &temporary;
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
      failed_path = &path;
    }
    if (failed_path != nullptr) {
      error = errno;
      ::unlink(temporary.c_str());
    }
  }
  if (failed_path != nullptr) raise_os_error(*failed_path, error);
}

void make_directories(const std::string& path) {
  if (probe(path) == 1) return;
  int result;
  {
    WithoutInterpreterLock unlocked;
    result = ::mkdir(path.c_str(), 0777);
  }
  if (result == 0) return;
  if (errno == ENOENT) {
    const std::string parent = parent_of(path);
    if (parent == path) raise_os_error(path, ENOENT);
    make_directories(parent);
    {
      WithoutInterpreterLock unlocked;
      result = ::mkdir(path.c_str(), 0777);
    }
    if (result == 0) return;
  }
  const int error = errno;
  if (probe(path) == 1) return;  // made by someone else meanwhile
  raise_os_error(path, error);
}

#else  // no native file calls: every caller takes the path object's methods

void remember_standard_path_class(PyObject*) {}
std::optional<std::string> local_path_of(PyObject*) { return std::nullopt; }

[[noreturn]] static void unsupported() { raise(PyExc_SystemError, "native file calls are not available here"); }
bool exists(const std::string&) { unsupported(); }
bool is_directory(const std::string&) { unsupported(); }
Scan scan_directory(const std::string&, const std::function<bool(std::string_view, EntryType)>&) { unsupported(); }
std::vector<std::pair<std::string, EntryType>> list_directory(const std::string&) { unsupported(); }
bool is_directory_entry(const std::string&, std::string_view, EntryType) { unsupported(); }
Ref read_file(const std::string&) { unsupported(); }
void publish_file(const std::string&, PyObject*) { unsupported(); }
void make_directories(const std::string&) { unsupported(); }

#endif

}  // namespace tsl::runvault::native_fs
