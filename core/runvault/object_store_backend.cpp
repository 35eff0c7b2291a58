// The object store backend's calls on one object, and the backends of the
// table's two object store rows (object_store_backend.hpp says what this
// backend promises).
#include "object_store_backend.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "object_store_read_budget.hpp"
#include "object_store_refusals.hpp"
#include "one_scan_removal.hpp"

namespace tsl::runvault {

// A root behind a caching layer is refused before anything is read or
// written.
Place ObjectStoreBackend::place_of(const Invocation& in, PyObject* path) const {
  Ref file_system = getattr(path, "fs"_name);
  refuse_caching_layer(file_system.get());
  return StoreBackend::place_of(in, path);
}

bool ObjectStoreBackend::exists(const Place& place) const {
  Ref file_system = file_system_of(place);
  Ref key = key_of(place);
  return exists_afresh(file_system.get(), key.get());
}

// A directory is there exactly when listing it finds something, and the
// listing that follows asks anyway.
bool ObjectStoreBackend::may_list(const Place&) const { return true; }

Ref ObjectStoreBackend::read(const Place& file) const {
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
Ref ObjectStoreBackend::read_if_present(const Place& file) const {
  return unless_not_found([&] { return read(file); });
}

// The files of a batch are fetched together (cat_ranges: each object whole,
// concurrently, with an error per object), then handed over in listing
// order; a batch is bounded in count and in listed bytes (batch_end). An
// object gone since the listing reads as not found, as a file removed
// between a glob and its read; any other error is the store's and raises
// here, at that object.
void ObjectStoreBackend::read_each(std::vector<Place>& files, const VisitRead& visit) const {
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
void ObjectStoreBackend::make_directories(const Place&) const {}

// One whole PUT, which replaces the object all at once.
void ObjectStoreBackend::publish(const Place& file, PyObject* data) const {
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
bool ObjectStoreBackend::remove(const Place& file) const {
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

bool ObjectStoreBackend::remove_found(const Place& file) const { return requests_.remove_found(*this, file); }

// No audit hook sees an object store's calls: one scan finds every file,
// and the requests remove them (S3: in batches).
std::optional<Py_ssize_t> ObjectStoreBackend::remove_all(const Invocation& in, const Place& root,
                                                         PyObject* results) const {
  return remove_after_one_scan(in, root, results, [&](std::vector<Place>& files, const Removed& removed) {
    requests_.remove_files(*this, files, removed);
  });
}

const StoreBackend& object_store_backend() {
  static const ObjectStoreBackend backend(fsspec_requests());
  return backend;
}

const StoreBackend& s3_backend() {
  static const ObjectStoreBackend backend(s3_requests());
  return backend;
}

}  // namespace tsl::runvault
