// The backend of a root reached through an fsspec file system (s3://, gs://,
// memory://, ...): a store that a team shares, which other machines change
// between any two calls. So:
// - every listing is asked afresh (no listing is kept from one call to the
//   next, whatever the file system object caches);
// - every object is addressed by its exact key: the file system's calls that
//   take a key literally (ls, cat_file, pipe_file, rm_file), never a glob;
// - an error of the store raises: only "not found" means absent;
// - reads and removals of many objects go out in bounded concurrent batches.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "log.hpp"
#include "path_methods_backend.hpp"

namespace tsl::runvault {

namespace {

// Objects fetched per batch call of a listing: enough to keep the file
// system's connections busy, few enough that a listing holds a bounded
// number of unparsed files at once.
constexpr std::size_t kReadBatch = 256;
// S3's DeleteObjects takes at most this many keys a request.
constexpr std::size_t kDeleteBatch = 1000;

Ref file_system_of(const Place& place) { return getattr(place.path(), "fs"_name); }
Ref key_of(const Place& place) { return getattr(place.path(), "path"_name); }

// Calls the pending error's `fs` call raises when the object or its
// directory is not there.
bool pending_error_is_not_found() { return pending_error_is(PyExc_FileNotFoundError); }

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

// The entries of `directory` as they are now: the file system's listing,
// refreshed, as (name, is directory) in its order. An absent directory (an
// absent prefix, or a bucket that does not exist) has none, as a missing
// local directory reads as empty.
struct Entry {
  Ref name;
  bool directory;
};

std::vector<Entry> list_afresh(const Place& directory) {
  Ref fs = file_system_of(directory);
  Ref key = key_of(directory);
  Ref ls = getattr(fs.get(), "ls"_name);
  Ref listing;
  try {
    listing = call(ls.get(), {key.get()}, {{"detail"_name, Py_True}, {"refresh"_name, Py_True}});
  } catch (const PythonError&) {
    if (!pending_error_is_not_found()) throw;
    PyErr_Clear();
    return {};
  }
  Ref own_name = call_method(key.get(), "rstrip"_name, {"/"_name});
  Ref directory_type = new_str("directory");
  std::vector<Entry> entries;
  for_each(listing.get(), [&](PyObject* info) {
    Ref full_name = check(PyObject_GetItem(info, "name"_name));
    Ref trimmed = call_method(full_name.get(), "rstrip"_name, {"/"_name});
    if (PyUnicode_Compare(trimmed.get(), own_name.get()) == 0) return;  // the directory's own marker
    Ref type = check(PyObject_GetItem(info, "type"_name));
    const bool is_directory = PyObject_RichCompareBool(type.get(), directory_type.get(), Py_EQ) == 1;
    entries.push_back({base_name_of(full_name.get()), is_directory});
  });
  return entries;
}

// Re-raises `error`, an exception object a batch call handed back.
[[noreturn]] void raise_object(PyObject* error) {
  PyErr_SetRaisedException(Py_NewRef(error));
  throw_python_error();
}

// The bucket a key of an object store lies in: its first part.
Ref bucket_of(PyObject* key) {
  Ref stripped = call_method(key, "lstrip"_name, {"/"_name});
  Ref parts = call_method(stripped.get(), "partition"_name, {"/"_name});
  return Ref::own(PyTuple_GET_ITEM(parts.get(), 0));
}

// Whether S3's own requests are at hand: s3fs's file system calls them
// through _call_s3, with its retries and credentials.
bool speaks_s3(PyObject* fs) {
  try {
    getattr(fs, "_call_s3"_name);
    return true;
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_AttributeError)) throw;
    PyErr_Clear();
    return false;
  }
}

// Keywords of every whole read. s3fs would first ask an object's size (a
// HEAD, unless a cached listing has it) to choose between one GET and ranged
// parts read concurrently; a result file is small, and one GET reads it.
Ref read_options(PyObject* fs) {
  Ref options = new_dict();
  if (speaks_s3(fs)) {
    Ref one = check(PyLong_FromLong(1));
    set_item(options.get(), "max_concurrency"_name, one.get());
  }
  return options;
}

class ObjectStoreBackend final : public PathMethodsBackend {
 public:
  // A HEAD of the object, asked afresh.
  bool exists(const Place& place) const override {
    Ref fs = file_system_of(place);
    Ref key = key_of(place);
    Ref info = getattr(fs.get(), "info"_name);
    try {
      call(info.get(), {key.get()}, {{"refresh"_name, Py_True}});
      return true;
    } catch (const PythonError&) {
      if (!pending_error_is_not_found()) throw;
      PyErr_Clear();
      return false;
    }
  }

  // A directory is there exactly when listing it finds something, and the
  // listing that follows asks anyway.
  bool may_list(const Place&) const override { return true; }

  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override {
    for (Entry& entry : list_afresh(root)) {
      if (!entry.directory) continue;
      Place type_dir = child(root, entry.name.get());
      type_dir.known_directory = true;
      if (visit(type_dir)) return;
    }
  }

  void for_each_file(const Place& directory, const NameSuffix& suffix, const VisitPlace& visit) const override {
    for (Place& file : files_in(directory, suffix)) {
      if (visit(file)) return;
    }
  }

  Ref read(const Place& file) const override {
    Ref fs = file_system_of(file);
    Ref key = key_of(file);
    Ref cat_file = getattr(fs.get(), "cat_file"_name);
    Ref options = read_options(fs.get());
    Ref arguments = check(PyTuple_Pack(1, key.get()));
    return check(PyObject_Call(cat_file.get(), arguments.get(), options.get()));
  }

  // One GET: a missing object answers "not found", so no HEAD is needed first.
  Ref read_if_present(const Place& file) const override {
    try {
      return read(file);
    } catch (const PythonError&) {
      if (!pending_error_is_not_found()) throw;
      PyErr_Clear();
      return {};
    }
  }

  // The files of a batch are fetched together (cat_ranges: each object whole,
  // concurrently, with an error per object), then handed over in listing
  // order. An object gone since the listing reads as not found, as a file
  // removed between a glob and its read; any other error is the store's and
  // raises here, at that object.
  void for_each_file_read(const Place& directory, const NameSuffix& suffix, const VisitRead& visit) const override {
    std::vector<Place> files = files_in(directory, suffix);
    if (files.empty()) return;
    Ref fs = file_system_of(directory);
    Ref cat_ranges = getattr(fs.get(), "cat_ranges"_name);
    const std::size_t count = files.size();
    for (std::size_t start = 0; start < count; start += kReadBatch) {
      const std::size_t end = std::min(count, start + kReadBatch);
      Ref keys = check(PyList_New(0));
      for (std::size_t i = start; i < end; ++i) check_status(PyList_Append(keys.get(), key_of(files[i]).get()));
      Ref options = read_options(fs.get());
      set_item(options.get(), "on_error"_name, "return"_name);
      Ref arguments = check(PyTuple_Pack(3, keys.get(), Py_None, Py_None));
      Ref contents = check(PyObject_Call(cat_ranges.get(), arguments.get(), options.get()));
      for (std::size_t i = start; i < end; ++i) {
        Ref content = check(PySequence_GetItem(contents.get(), static_cast<Py_ssize_t>(i - start)));
        const bool failed = PyExceptionInstance_Check(content.get());
        if (failed && !PyErr_GivenExceptionMatches(content.get(), PyExc_FileNotFoundError)) {
          raise_object(content.get());
        }
        const ReadPlace read = [&]() -> Ref {
          if (failed) raise_object(content.get());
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
    Ref fs = file_system_of(file);
    Ref key = key_of(file);
    try {
      call_method(fs.get(), "pipe_file"_name, {key.get(), data});
    } catch (const PythonError&) {
      if (!pending_error_is_not_found()) throw;
      raise_missing_bucket(file, key.get());
    }
  }

  // A DELETE of the exact key. S3 answers a DELETE of an absent key as done;
  // callers ask exists() first.
  bool remove(const Place& file) const override {
    Ref fs = file_system_of(file);
    Ref key = key_of(file);
    try {
      call_method(fs.get(), "rm_file"_name, {key.get()});
      return true;
    } catch (const PythonError&) {
      if (!pending_error_is_not_found()) throw;
      PyErr_Clear();
      return false;
    }
  }

  bool removes_in_batches() const override { return true; }

  // On S3, DeleteObjects of up to 1,000 keys a request, each key's error
  // reported; elsewhere, one removal after another.
  void remove_all(const std::vector<Place>& files, const std::function<void(std::size_t)>& removed) const override {
    if (files.empty()) return;
    Ref fs = file_system_of(files.front());
    if (!speaks_s3(fs.get())) return PathMethodsBackend::remove_all(files, removed);
    const std::size_t count = files.size();
    for (std::size_t start = 0; start < count; start += kDeleteBatch) {
      const std::size_t end = std::min(count, start + kDeleteBatch);
      delete_objects(fs.get(), files, start, end, removed);
    }
  }

 private:
  // The entries of `directory` whose names end in the suffix, as places.
  std::vector<Place> files_in(const Place& directory, const NameSuffix& suffix) const {
    std::vector<Place> files;
    for (Entry& entry : list_afresh(directory)) {
      if (ends_with(entry.name.get(), suffix.text)) files.push_back(child(directory, entry.name.get()));
    }
    return files;
  }

  // One DeleteObjects request for files[start, end), all in one bucket (the
  // store's). Quiet: S3 answers with the keys it could not delete only.
  static void delete_objects(PyObject* fs, const std::vector<Place>& files, std::size_t start, std::size_t end,
                             const std::function<void(std::size_t)>& removed) {
    Ref first_key = key_of(files[start]);
    Ref bucket = bucket_of(first_key.get());
    Ref bucket_prefix = concat({bucket.get(), "/"_name});
    const Py_ssize_t prefix_length = PyUnicode_GET_LENGTH(bucket_prefix.get());
    Ref objects = check(PyList_New(0));
    std::vector<Ref> object_keys;
    for (std::size_t i = start; i < end; ++i) {
      Ref key = key_of(files[i]);
      Ref stripped = call_method(key.get(), "lstrip"_name, {"/"_name});
      Ref object_key = check(PyUnicode_Substring(stripped.get(), prefix_length, PY_SSIZE_T_MAX));
      Ref object = new_dict();
      set_item(object.get(), "Key"_name, object_key.get());
      check_status(PyList_Append(objects.get(), object.get()));
      object_keys.push_back(std::move(object_key));
    }
    Ref request = new_dict();
    set_item(request.get(), "Objects"_name, objects.get());
    set_item(request.get(), "Quiet"_name, Py_True);
    Ref sync = import_from("fsspec.asyn", "sync"_name);
    Ref loop = getattr(fs, "loop"_name);
    Ref call_s3 = getattr(fs, "_call_s3"_name);
    Ref delete_method = new_str("delete_objects");
    Ref answer = call(sync.get(), {loop.get(), call_s3.get(), delete_method.get()},
                      {{"Bucket"_name, bucket.get()}, {"Delete"_name, request.get()}});
    Ref failures = new_dict();
    Ref errors = call_method(answer.get(), "get"_name, {"Errors"_name, Py_None});
    if (errors.get() != Py_None) {
      for_each(errors.get(), [&](PyObject* error) {
        Ref key = check(PyObject_GetItem(error, "Key"_name));
        set_item(failures.get(), key.get(), error);
      });
    }
    for (std::size_t i = start; i < end; ++i) {
      PyObject* failure = PyDict_GetItemWithError(failures.get(), object_keys[i - start].get());
      if (failure == nullptr && PyErr_Occurred()) throw_python_error();
      if (failure != nullptr) raise_undeleted(files[i], failure);
      removed(i);
    }
  }

  [[noreturn]] static void raise_undeleted(const Place& file, PyObject* failure) {
    Ref code = call_method(failure, "get"_name, {"Code"_name, Py_None});
    Ref message = call_method(failure, "get"_name, {"Message"_name, Py_None});
    Ref shown = text_without_userinfo(file.path());
    raise(PyExc_OSError, "Could not delete %U: %S (%S)", shown.get(), message.get(), code.get());
  }

  // A write that finds no bucket: named, and nothing is made.
  [[noreturn]] static void raise_missing_bucket(const Place& file, PyObject* key) {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    Ref bucket_part = bucket_of(key);
    // A bucket part "user:password@bucket" shows its bucket only.
    Ref bucket_parts = call_method(bucket_part.get(), "rpartition"_name, {"@"_name});
    Ref bucket = Ref::own(PyTuple_GET_ITEM(bucket_parts.get(), 2));
    Ref shown = text_without_userinfo(file.path());
    try {
      raise(PyExc_FileNotFoundError,
            "Cannot save %U: the bucket '%U' does not exist or cannot be reached; saving never creates a bucket",
            shown.get(), bucket.get());
    } catch (const PythonError&) {
      Ref error = Ref::steal(PyErr_GetRaisedException());
      PyException_SetCause(error.get(), cause.release());
      PyErr_SetRaisedException(error.release());
      throw;
    }
  }
};

}  // namespace

const StoreBackend& object_store_backend() {
  static const ObjectStoreBackend backend;
  return backend;
}

}  // namespace tsl::runvault
