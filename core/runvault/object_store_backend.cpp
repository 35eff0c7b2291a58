// The backend of a root reached through an fsspec file system (s3://, gs://,
// memory://, ...): a store that a team shares, which other machines change
// between any two calls. So:
// - every listing is asked afresh (no listing is kept from one call to the
//   next, whatever the file system object caches);
// - every object is addressed by its exact key: the file system's calls that
//   take a key literally (ls, cat_file, pipe_file, rm_file), never a glob;
// - an error of the store raises: only "not found" means absent;
// - reads of many objects go out in concurrent batches, bounded in count and
//   in bytes;
// - a root the store cannot keep its answers true on is refused: one behind
//   a caching layer, whose local copies would answer for objects deleted or
//   rewritten since.
// Where S3 has better requests than fsspec's generic calls, the S3 row gives
// this backend S3's own (s3_requests.cpp); any other root gets fsspec's.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "log.hpp"
#include "object_store.hpp"
#include "one_scan_removal.hpp"

namespace tsl::runvault {

namespace {

// Objects fetched per batch call of a listing: enough to keep the file
// system's connections busy, few enough that a listing holds a bounded
// number of unparsed files at once.
constexpr std::size_t kReadBatch = 256;

// Bytes fetched per batch call, by the sizes the listing gave. A batch is
// held whole until the listing has parsed it, so a count alone let memory
// grow with the files' size (eight damaged 50 MB files raised a listing's
// peak by 797 MB, where a local disk, one file at a time, needs 131 MB).
// 32 MB keeps batches of records up to 128 kB at their full count, and the
// ten connections of s3fs's pool busy for files up to 3 MB: measured at
// 20 ms a request, reading 1 MB files took 0.55 s with it, 0.72 s with no
// budget, 1.24 s with 4 MB. A file larger than this is read alone.
constexpr std::size_t kReadBudgetBytes = std::size_t{32} << 20;

// The size in bytes a listing's `details` of an entry give; nullopt when
// they give none that is a size.
std::optional<std::size_t> size_in(PyObject* details) {
  if (details == nullptr || !PyDict_Check(details)) return std::nullopt;
  PyObject* size = PyDict_GetItemWithError(details, "size"_name);
  if (size == nullptr) {
    if (PyErr_Occurred()) throw_python_error();
    return std::nullopt;
  }
  if (!PyLong_Check(size)) return std::nullopt;
  const std::size_t bytes = PyLong_AsSize_t(size);
  if (bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative, or past any budget: no size
    return std::nullopt;
  }
  return bytes;
}

// The size the listing gave for `file`. It only shapes the batches: a read
// takes the object whole, whatever its size is by then.
std::optional<std::size_t> listed_size(const Place& file) { return size_in(file.listed()); }

// Where the batch of `files` that starts at `start` ends: its first file,
// then as many more as kReadBatch and kReadBudgetBytes allow. A file without
// a listed size counts as the whole budget, so it is read alone, as is any
// file larger than the budget.
std::size_t batch_end(const std::vector<Place>& files, std::size_t start) {
  std::size_t end = start;
  std::size_t bytes = 0;
  while (end < files.size() && end - start < kReadBatch) {
    const std::size_t size = std::min(listed_size(files[end]).value_or(kReadBudgetBytes), kReadBudgetBytes);
    if (end > start && size > kReadBudgetBytes - bytes) break;
    bytes += size;
    ++end;
  }
  return end;
}

// The last part of a listed key.
Ref base_name_of(PyObject* key) {
  Ref stripped = call_method(key, "rstrip"_name, {"/"_name});
  Ref parts = call_method(stripped.get(), "rpartition"_name, {"/"_name});
  return Ref::own(PyTuple_GET_ITEM(parts.get(), 2));
}

bool ends_with(PyObject* text, PyObject* suffix) {
  const Py_ssize_t result = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
  if (result < 0) throw_python_error();
  return result == 1;
}

// A folder marker: the zero-byte object "<dir>/" that S3 consoles ("Create
// folder"), rclone, Hadoop and many sync tools write for each folder. It
// makes its key a folder, not an object (before, a marker at a type
// directory hid that type's results, and one at the root refused the store).
bool is_folder_marker(PyObject* full_name, PyObject* details) {
  return ends_with(full_name, "/"_name) && size_in(details) == std::size_t{0};
}

// One name of a directory's listing. An object store holds an object
// "x.json" and objects under "x.json/" side by side, and lists the name
// twice, as a file and as a directory: that is one entry, a file that is
// also a directory.
struct Entry {
  Ref name;
  bool file = false;
  bool directory = false;
  Ref details;  // the listing's details of the file, if it is one
};

struct Listing {
  std::vector<Entry> entries;
  // The listing found the directory's own key, as an object: the place is an
  // object, not a directory.
  bool is_object = false;
};

// The entries of `listing` (what ls_afresh gave for `key`, or null) in its order.
Listing entries_of(PyObject* listing, PyObject* key) {
  Listing result;
  if (listing == nullptr) return result;
  Ref own_name = call_method(key, "rstrip"_name, {"/"_name});
  Ref directory_type = new_str("directory");
  Ref index_of = new_dict();  // name -> its entry's index
  for_each(listing, [&](PyObject* details) {
    Ref full_name = check(PyObject_GetItem(details, "name"_name));
    Ref trimmed = call_method(full_name.get(), "rstrip"_name, {"/"_name});
    Ref type = check(PyObject_GetItem(details, "type"_name));
    const bool is_directory = PyObject_RichCompareBool(type.get(), directory_type.get(), Py_EQ) == 1;
    if (PyUnicode_Compare(trimmed.get(), own_name.get()) == 0) {
      // The directory itself (as a folder, or its folder marker), or the
      // object the path names.
      if (!is_directory && !is_folder_marker(full_name.get(), details)) result.is_object = true;
      return;
    }
    Ref name = base_name_of(full_name.get());
    PyObject* known = PyDict_GetItemWithError(index_of.get(), name.get());
    if (known == nullptr && PyErr_Occurred()) throw_python_error();
    std::size_t index = result.entries.size();
    if (known != nullptr) {
      index = PyLong_AsSize_t(known);
    } else {
      Ref position = check(PyLong_FromSize_t(index));
      set_item(index_of.get(), name.get(), position.get());
      result.entries.push_back({std::move(name)});
    }
    Entry& entry = result.entries[index];
    if (is_directory) {
      entry.directory = true;
    } else {
      entry.file = true;
      entry.details = Ref::own(details);
    }
  });
  return result;
}

// fsspec's memory file system reads its dict entry by entry while it lists
// a prefix (ls) or describes a key (info); an entry that another thread
// removes meanwhile raises KeyError naming it. That object is gone, as if it
// had been removed just before the call, so the call is asked again and
// answers without it. Bounded: a store whose KeyError means something else
// still reports it.
constexpr int kAsksPastRemovals = 32;

template <typename Ask>
Ref ask_past_removals(const Ask& ask) {
  for (int asked = 1;; ++asked) {
    try {
      return ask();
    } catch (const PythonError&) {
      if (asked == kAsksPastRemovals || !pending_error_is(PyExc_KeyError)) throw;
      PyErr_Clear();
    }
  }
}

// Whether `key` is there: fs.info(key, refresh=True), a HEAD on S3. Only
// "not found" means absent; any other error raises.
bool exists_afresh(PyObject* file_system, PyObject* key) {
  Ref info = getattr(file_system, "info"_name);
  return unless_not_found_at(
      file_system, key,
      [&] {
        ask_past_removals([&] { return call(info.get(), {key}, {{"refresh"_name, Py_True}}); });
        return true;
      },
      false);
}

// Re-raises `error`, an exception object a batch call handed back for `key`.
[[noreturn]] void raise_object(PyObject* error, PyObject* file_system, PyObject* key) {
  PyErr_SetRaisedException(Py_NewRef(error));
  rethrow_naming_refusal(file_system, key);
}

// The name of the caching layer a file system object is, or null when it is
// none: an fsspec caching file system (simplecache::, filecache::,
// blockcache::) keeps local copies of the objects it has read. Its classes
// exist only once their module has been imported.
Ref caching_layer_of(PyObject* file_system) {
  PyObject* cached = PyDict_GetItemWithError(PyImport_GetModuleDict(), "fsspec.implementations.cached"_name);
  if (cached == nullptr) {
    if (PyErr_Occurred()) throw_python_error();
    return {};
  }
  Ref caching_class = getattr(cached, "CachingFileSystem"_name);
  if (check_status(PyObject_IsInstance(file_system, caching_class.get())) == 0) return {};
  Ref protocol = getattr(reinterpret_cast<PyObject*>(Py_TYPE(file_system)), "protocol"_name);
  if (PyTuple_Check(protocol.get()) && PyTuple_GET_SIZE(protocol.get()) > 0) {
    protocol = Ref::own(PyTuple_GET_ITEM(protocol.get(), 0));
  }
  return PyUnicode_Check(protocol.get()) ? protocol : new_str("cached");
}

class ObjectStoreBackend final : public StoreBackend {
 public:
  explicit ObjectStoreBackend(const ObjectStoreRequests& requests) noexcept : requests_(requests) {}

  // Through a caching layer, the store's answers would come from copies:
  // a find after a delete (by this process or by another machine) would
  // still find the deleted result. Such a root is refused before anything
  // is read or written.
  Place place_of(const Invocation& in, PyObject* path) const override {
    Ref file_system = getattr(path, "fs"_name);
    if (Ref layer = caching_layer_of(file_system.get())) {
      raise(PyExc_ValueError,
            "The simulations directory (TESSALINE_SIMULATIONS_DIR) is reached through fsspec's '%U' caching "
            "layer, whose local copies would keep answering for results deleted or rewritten since; give the "
            "store's own URL, without '%U::'",
            layer.get(), layer.get());
    }
    return StoreBackend::place_of(in, path);
  }

  bool exists(const Place& place) const override {
    Ref file_system = file_system_of(place);
    Ref key = key_of(place);
    return exists_afresh(file_system.get(), key.get());
  }

  // A directory is there exactly when listing it finds something, and the
  // listing that follows asks anyway.
  bool may_list(const Place&) const override { return true; }

  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override {
    for (Place& type_dir : type_directories(root)) {
      if (visit(type_dir)) return;
    }
  }

  // Nothing in what is not a directory, as for glob.
  std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const override {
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
  void scan(const Place& root, const NameSuffix& suffix, const VisitListed& visit) const override {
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
  void read_scan(const Place& root, const NameSuffix& suffix, const VisitRead& visit) const override {
    TypeDirectories dirs = listed_type_directories(root);
    if (dirs.places.empty()) return;
    PyObject* file_system = dirs.file_system.get();
    const auto files_in_listing = [&](std::size_t i, Ref listing) {
      return dirs.files(*this, i, std::move(listing), suffix);
    };
    if (const std::size_t at_once = requests_.reads_at_once(file_system)) {
      return read_ahead(file_system, dirs.keys, files_in_listing, at_once, visit);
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
  std::optional<Place> first_in_type_directories(const Place& root, const NameSuffix& suffix) const override {
    std::optional<Place> found;
    scan(root, suffix, [&](Place&, std::vector<Place>& files) {
      if (!files.empty()) found = std::move(files.front());
      return found.has_value();
    });
    return found;
  }

  Ref read(const Place& file) const override {
    Ref file_system = file_system_of(file);
    Ref key = key_of(file);
    Ref cat_file = getattr(file_system.get(), "cat_file"_name);
    Ref keywords = requests_.read_keywords();
    Ref arguments = check(PyTuple_Pack(1, key.get()));
    try {
      return check(PyObject_Call(cat_file.get(), arguments.get(), keywords.get()));
    } catch (const PythonError&) {
      rethrow_naming_refusal(file_system.get(), key.get());
    }
  }

  // One GET: a missing object answers "not found", so no HEAD is needed first.
  Ref read_if_present(const Place& file) const override {
    return unless_not_found([&] { return read(file); });
  }

  // The files of a batch are fetched together (cat_ranges: each object whole,
  // concurrently, with an error per object), then handed over in listing
  // order; a batch is bounded in count and in listed bytes (batch_end). An
  // object gone since the listing reads as not found, as a file removed
  // between a glob and its read; any other error is the store's and raises
  // here, at that object.
  void read_each(std::vector<Place>& files, const VisitRead& visit) const override {
    if (files.empty()) return;
    Ref file_system = file_system_of(files.front());
    Ref cat_ranges = getattr(file_system.get(), "cat_ranges"_name);
    const std::size_t count = files.size();
    for (std::size_t start = 0, end = 0; start < count; start = end) {
      end = batch_end(files, start);
      Ref keys = check(PyList_New(0));
      for (std::size_t i = start; i < end; ++i) check_status(PyList_Append(keys.get(), key_of(files[i]).get()));
      Ref keywords = requests_.read_keywords();
      set_item(keywords.get(), "on_error"_name, "return"_name);
      Ref arguments = check(PyTuple_Pack(3, keys.get(), Py_None, Py_None));
      Ref contents = check(PyObject_Call(cat_ranges.get(), arguments.get(), keywords.get()));
      for (std::size_t i = start; i < end; ++i) {
        Ref content = check(PySequence_GetItem(contents.get(), static_cast<Py_ssize_t>(i - start)));
        const bool failed = PyExceptionInstance_Check(content.get());
        const auto raise_failure = [&] { raise_object(content.get(), file_system.get(), key_of(files[i]).get()); };
        if (failed && !PyErr_GivenExceptionMatches(content.get(), PyExc_FileNotFoundError)) raise_failure();
        const ReadPlace read = [&]() -> Ref {
          if (failed) raise_failure();
          return content;
        };
        if (visit(files[i], read)) return;
      }
    }
  }

  // Prefixes need no making. The bucket is never made: a save into one that
  // does not exist fails at its write.
  void make_directories(const Place&) const override {}

  // One whole PUT, which replaces the object all at once.
  void publish(const Place& file, PyObject* data) const override {
    // What write_bytes takes, and its TypeError for anything else, before
    // the store is asked (a str would otherwise be uploaded as text).
    check(PyMemoryView_FromObject(data));
    Ref file_system = file_system_of(file);
    Ref key = key_of(file);
    try {
      call_method(file_system.get(), "pipe_file"_name, {key.get(), data});
    } catch (const PythonError&) {
      if (!pending_error_is_not_found()) rethrow_naming_refusal(file_system.get(), key.get());
      raise_not_saved(file_system.get(), file, key.get());
    }
  }

  // A DELETE of the exact key. S3 answers a DELETE of an absent key as done;
  // callers ask exists() first, or remove what a scan has just listed
  // (remove_found).
  bool remove(const Place& file) const override {
    Ref file_system = file_system_of(file);
    Ref key = key_of(file);
    return unless_not_found_at(
        file_system.get(), key.get(),
        [&] {
          call_method(file_system.get(), "rm_file"_name, {key.get()});
          return true;
        },
        false);
  }

  bool remove_found(const Place& file) const override { return requests_.remove_found(*this, file); }

  // No audit hook sees an object store's calls: one scan finds every file,
  // and the requests remove them (S3: in batches).
  std::optional<Py_ssize_t> remove_all(const Invocation& in, const Place& root, PyObject* results) const override {
    return remove_after_one_scan(in, root, results, [&](std::vector<Place>& files, const Removed& removed) {
      requests_.remove_files(*this, files, removed);
    });
  }

 private:
  // One read started ahead of its handling, or the error that the listing
  // of a directory met, raised when the handling reaches that directory.
  struct Ahead {
    std::optional<Place> file;
    Ref started;
    std::size_t bytes = 0;
    Ref listing_error;
  };

  // Every file of the directories `keys` (files_in_listing of each listing)
  // with its read, in order, until `visit` returns true. The listings are
  // started at once; reads are started in the same order, up to `at_once`
  // and kReadBudgetBytes (by the listed sizes; at least one) not yet handled,
  // so the connections stay busy across directories while memory stays
  // bounded as in read_each. Errors raise as one directory after another
  // would meet them: a listing's once every file before it was handled, a
  // read's at its file (an object gone since the listing reads as not
  // found, as in read_each).
  template <typename FilesInListing>
  void read_ahead(PyObject* file_system, const std::vector<Ref>& keys, const FilesInListing& files_in_listing,
                  std::size_t at_once, const VisitRead& visit) const {
    const std::vector<Ref> listings = requests_.start_listings(file_system, keys);
    std::deque<Ahead> ahead;
    std::vector<Place> files;
    std::size_t next_file = 0;
    std::size_t next_directory = 0;
    std::size_t bytes_ahead = 0;
    const auto fill = [&] {
      while (ahead.size() < at_once) {
        if (next_file == files.size()) {
          if (next_directory == keys.size()) return;
          const std::size_t i = next_directory++;
          try {
            Ref listing = unless_not_found_at(file_system, keys[i].get(), [&] { return taken(listings[i].get()); });
            files = files_in_listing(i, std::move(listing));
            next_file = 0;
          } catch (const PythonError&) {
            if (!pending_error_is(PyExc_Exception)) throw;
            ahead.push_back({std::nullopt, {}, 0, Ref::steal(PyErr_GetRaisedException())});
            next_directory = keys.size();  // nothing after it is handled
            files.clear();
            next_file = 0;
            return;
          }
          continue;
        }
        const std::size_t size = std::min(listed_size(files[next_file]).value_or(kReadBudgetBytes), kReadBudgetBytes);
        if (!ahead.empty() && size > kReadBudgetBytes - bytes_ahead) return;
        Place& file = files[next_file++];
        Ref key = key_of(file);
        ahead.push_back({std::move(file), requests_.start_read(file_system, key.get()), size, {}});
        bytes_ahead += size;
      }
    };
    try {
      fill();
      handle_in_order(ahead, fill, file_system, visit, bytes_ahead);
    } catch (const PythonError&) {
      cancel(ahead, listings);
      throw;
    }
    // Stopped early: the reads still in flight finish on their own.
  }

  template <typename Fill>
  static void handle_in_order(std::deque<Ahead>& ahead, const Fill& fill, PyObject* file_system, const VisitRead& visit,
                              std::size_t& bytes_ahead) {
    while (!ahead.empty()) {
      Ahead next = std::move(ahead.front());
      ahead.pop_front();
      bytes_ahead -= next.bytes;
      if (next.listing_error) {
        PyErr_SetRaisedException(next.listing_error.release());
        throw_python_error();
      }
      Ref content;
      Ref failure;
      try {
        content = taken(next.started.get());
      } catch (const PythonError&) {
        if (!pending_error_is(PyExc_Exception)) throw;
        failure = Ref::steal(PyErr_GetRaisedException());
      }
      fill();  // the next reads start before this one is handled
      Place& file = *next.file;
      const auto raise_failure = [&] { raise_object(failure.get(), file_system, key_of(file).get()); };
      if (failure && !PyErr_GivenExceptionMatches(failure.get(), PyExc_FileNotFoundError)) raise_failure();
      const ReadPlace read = [&]() -> Ref {
        if (failure) raise_failure();
        return content;
      };
      if (visit(file, read)) return;
    }
  }

  // An error leaves the read: the requests it started and no longer waits
  // for are cancelled, so that none outlives the file system object's
  // session half done.
  static void cancel(std::deque<Ahead>& ahead, const std::vector<Ref>& listings) {
    for (const Ahead& pending : ahead) cancel_started(pending.started.get());
    for (const Ref& listing : listings) cancel_started(listing.get());
  }

  // The type directories of `root` (from its listing), the keys their
  // listings take, and the file system that lists them.
  struct TypeDirectories {
    std::vector<Place> places;
    std::vector<Ref> keys;
    Ref file_system;

    // The files ending in `suffix` that `listing`, of places[i], names.
    std::vector<Place> files(const ObjectStoreBackend& backend, std::size_t i, Ref listing,
                             const NameSuffix& suffix) const {
      return backend.files_of(places[i], entries_of(listing.get(), keys[i].get()), suffix);
    }
  };

  TypeDirectories listed_type_directories(const Place& root) const {
    TypeDirectories dirs{type_directories(root), {}, file_system_of(root)};
    for (const Place& type_dir : dirs.places) dirs.keys.push_back(key_of(type_dir));
    return dirs;
  }

  // The type directories of `root`, from its listing. A root that is an
  // object, not a directory, raises NotADirectoryError, as a local root that
  // is a file does: an empty store would hide the misconfiguration.
  std::vector<Place> type_directories(const Place& root) const {
    Ref file_system = file_system_of(root);
    Ref key = key_of(root);
    Ref listing = requests_.list_root(file_system.get(), key.get());
    Listing entries = entries_of(listing.get(), key.get());
    if (entries.is_object) {
      Ref shown = text_without_userinfo(root.path());
      errno = ENOTDIR;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
      throw_python_error();
    }
    std::vector<Place> type_dirs;
    for (Entry& entry : entries.entries) {
      if (entry.directory) type_dirs.push_back(child(root, entry.name.get()));
    }
    return type_dirs;
  }

  // The entries of `directory` whose names end in the suffix, as places.
  std::vector<Place> files_of(const Place& directory, Listing&& listing, const NameSuffix& suffix) const {
    std::vector<Place> files;
    if (listing.is_object) return files;
    for (Entry& entry : listing.entries) {
      if (!ends_with(entry.name.get(), suffix.text)) continue;
      Place file = child(directory, entry.name.get());
      file.set_listed(std::move(entry.details));
      files.push_back(std::move(file));
    }
    return files;
  }

  // A write that found nothing: named, and nothing is made. The bucket is
  // blamed only when it is what is missing; otherwise the store refused this
  // key (S3 answers "not found" for some keys it cannot take), and the
  // message says so with the store's answer.
  [[noreturn]] static void raise_not_saved(PyObject* file_system, const Place& file, PyObject* key) {
    Ref answer = Ref::steal(PyErr_GetRaisedException());
    Ref bucket_part = split_bucket(key).first;
    Ref shown = text_without_userinfo(file.path());
    bool bucket_there = false;
    try {
      bucket_there = exists_afresh(file_system, bucket_part.get());
    } catch (const PythonError&) {
      Ref error = Ref::steal(PyErr_GetRaisedException());
      PyException_SetContext(error.get(), answer.release());
      PyErr_SetRaisedException(error.release());
      throw;
    }
    if (bucket_there) {
      PyErr_Format(PyExc_FileNotFoundError, "Cannot save %R: the store refused this key: %S", shown.get(),
                   answer.get());
    } else {
      // A bucket part "user:password@bucket" shows its bucket only.
      Ref bucket_parts = call_method(bucket_part.get(), "rpartition"_name, {"@"_name});
      PyErr_Format(PyExc_FileNotFoundError,
                   "Cannot save %U: the bucket '%U' does not exist; saving never creates a bucket", shown.get(),
                   PyTuple_GET_ITEM(bucket_parts.get(), 2));
    }
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), answer.release());
    PyErr_SetRaisedException(error.release());
    throw_python_error();
  }

  const ObjectStoreRequests& requests_;
};

// The plain requests: fsspec's generic calls, one after another.
class FsspecRequests final : public ObjectStoreRequests {
 public:
  Ref read_keywords() const override { return new_dict(); }

  Ref list_root(PyObject* file_system, PyObject* key) const override { return ls_afresh(file_system, key); }

  // fsspec's generic calls wait for each request.
  std::size_t reads_at_once(PyObject*) const override { return 0; }
  std::vector<Ref> start_listings(PyObject*, const std::vector<Ref>&) const override {
    raise(PyExc_SystemError, "fsspec's generic calls start no request ahead");
  }
  Ref start_read(PyObject*, PyObject*) const override {
    raise(PyExc_SystemError, "fsspec's generic calls start no request ahead");
  }

  void list_each(PyObject* file_system, const std::vector<Ref>& keys, const VisitListing& visit) const override {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (visit(i, ls_afresh(file_system, keys[i].get()))) return;
    }
  }

  bool remove_found(const StoreBackend& backend, const Place& file) const override {
    return backend.StoreBackend::remove_found(file);
  }

  void remove_files(const StoreBackend& backend, std::vector<Place>& files, const Removed& removed) const override {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (backend.remove(files[i])) removed(i);
    }
  }
};

}  // namespace

Ref file_system_of(const Place& place) { return getattr(place.path(), "fs"_name); }
Ref key_of(const Place& place) { return getattr(place.path(), "path"_name); }

Ref taken(PyObject* started) { return call_method(started, "result"_name); }

void cancel_started(PyObject* started) {
  if (started == nullptr) return;
  const ErrorScope keep;
  Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(started, "cancel"_name));
  PyErr_Clear();
}

void settle_started(PyObject* started) {
  try {
    taken(started);
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
  }
}

bool pending_error_is_not_found() { return pending_error_is(PyExc_FileNotFoundError); }

Ref ls_afresh(PyObject* file_system, PyObject* key) {
  Ref ls = getattr(file_system, "ls"_name);
  return unless_not_found_at(file_system, key, [&] {
    return ask_past_removals(
        [&] { return call(ls.get(), {key}, {{"detail"_name, Py_True}, {"refresh"_name, Py_True}}); });
  });
}

// s3fs raises S3's refusals (a wrong secret, an unknown key, no access) as
// PermissionError with the server's message, which some servers leave out
// (radosgw: "PermissionError: None", for every operation). The botocore
// error behind it names the request and carries the server's code.
void rethrow_naming_refusal(PyObject* file_system, PyObject* key) {
  if (!pending_error_is(PyExc_PermissionError)) throw_python_error();
  Ref error = Ref::steal(PyErr_GetRaisedException());
  // Each lookup that fails leaves null: the error then goes on as it came.
  const auto item = [](PyObject* dict, PyObject* name) -> PyObject* {
    PyObject* found = dict != nullptr && PyDict_Check(dict) ? PyDict_GetItemWithError(dict, name) : nullptr;
    PyErr_Clear();
    return found;
  };
  Ref cause = Ref::steal(PyException_GetCause(error.get()));
  Ref response = cause ? Ref::steal(PyObject_GetAttr(cause.get(), "response"_name)) : Ref();
  Ref operation = cause ? Ref::steal(PyObject_GetAttr(cause.get(), "operation_name"_name)) : Ref();
  PyErr_Clear();
  PyObject* details = item(response.get(), "Error"_name);
  PyObject* code = item(details, "Code"_name);
  if (code == nullptr || !PyUnicode_Check(code) || !operation || !PyUnicode_Check(operation.get())) {
    PyErr_SetRaisedException(error.release());
    throw_python_error();
  }
  PyObject* message = item(details, "Message"_name);
  Ref said = message != nullptr && PyUnicode_Check(message) && PyUnicode_GET_LENGTH(message) > 0
                 ? check(PyUnicode_FromFormat(" (%U)", message))
                 : new_str("");
  Ref url = call_method(file_system, "unstrip_protocol"_name, {key});
  Ref shown = text_without_userinfo(url.get());
  PyErr_Format(PyExc_PermissionError, "The store at %U refused %U: %U%U", shown.get(), operation.get(), code,
               said.get());
  Ref named = Ref::steal(PyErr_GetRaisedException());
  PyException_SetCause(named.get(), error.release());
  PyErr_SetRaisedException(named.release());
  throw_python_error();
}

std::pair<Ref, Ref> split_bucket(PyObject* key) {
  Ref stripped = call_method(key, "lstrip"_name, {"/"_name});
  Ref parts = call_method(stripped.get(), "partition"_name, {"/"_name});
  return {Ref::own(PyTuple_GET_ITEM(parts.get(), 0)), Ref::own(PyTuple_GET_ITEM(parts.get(), 2))};
}

const StoreBackend& object_store_backend() {
  static const FsspecRequests requests;
  static const ObjectStoreBackend backend(requests);
  return backend;
}

const StoreBackend& s3_backend() {
  static const ObjectStoreBackend backend(s3_requests());
  return backend;
}

}  // namespace tsl::runvault
