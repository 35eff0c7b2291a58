// S3's own requests, for the object store backend on a root whose file
// system is s3fs's (gates.hpp, s3_requests_serve): the same answers as
// fsspec's generic calls, in fewer requests or less time.
// - A whole read is one GET (s3fs would first ask for the size, a HEAD, to
//   choose between one GET and ranged parts).
// - A directory's listing is one request, even when nothing is under it
//   (s3fs's ls would then list its parent too).
// - A scan, and the lookup by ID, list the type directories all at once.
// - A deletion of what a scan has just listed is one conditional DELETE,
//   where the server honours its condition (asked once per endpoint).
// - Removing many objects takes one DeleteObjects request per 1,000 keys.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "log.hpp"
#include "object_store.hpp"

namespace tsl::runvault {

namespace {

// S3's DeleteObjects takes at most this many keys a request.
constexpr std::size_t kDeleteBatch = 1000;

// Calls s3fs's _call_s3(operation, **keywords) on its event loop, which gives
// S3's requests s3fs's credentials, retries and error translation.
Ref call_s3(PyObject* file_system, const char* operation, Keywords keywords) {
  Ref sync = import_from("fsspec.asyn", "sync"_name);
  Ref loop = getattr(file_system, "loop"_name);
  Ref call_s3 = getattr(file_system, "_call_s3"_name);
  Ref name = new_str(operation);
  return call(sync.get(), {loop.get(), call_s3.get(), name.get()}, keywords);
}

// Whether the pending error is S3's refusal of a request's condition: 412,
// the object is no longer the one listed; 501, the service has no
// conditional deletes (s3fs makes them EINVAL and ENOSYS).
bool pending_error_is_refused_condition() {
  const long code = pending_os_errno();
  return code == EINVAL || code == ENOSYS;
}

// str(value) in UTF-8.
std::string utf8_of(PyObject* value) {
  Ref text = check(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw_python_error();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The URL of the server that the file system's S3 client speaks to.
std::string endpoint_of(PyObject* file_system) {
  Ref client = getattr(file_system, "s3"_name);
  Ref meta = getattr(client.get(), "meta"_name);
  Ref endpoint = getattr(meta.get(), "endpoint_url"_name);
  return utf8_of(endpoint.get());
}

// Whether the server at each endpoint honours a DELETE's If-Match, as it
// answered the probe. Per process, under the interpreter's lock: a fact
// about a server, the same for every module object and every file system
// object that reaches it.
std::unordered_map<std::string, bool>& conditional_delete_by_endpoint() {
  static std::unordered_map<std::string, bool> known;
  return known;
}

// The probe's key, in the store's own prefix: no save writes it (it has no
// ".json"), and it is always the same, so a versioned bucket on a server
// that ignores the condition keeps one delete marker for it at most.
constexpr const char* kProbeName = ".tessaline-conditional-delete-probe";
// An ETag no object has.
constexpr const char* kProbeETag = "\"00000000000000000000000000000000\"";

// Whether the server behind `file_system` honours a conditional DELETE:
// AWS (general-purpose buckets, since September 2025) and moto answer one of
// a key that is not there with 404, and one whose ETag differs with 412;
// radosgw 20.2 answers 204 to both, whatever the ETag, so its "done" cannot
// tell an object removed by another machine since the listing. Asked once
// per endpoint, by a conditional DELETE of a key that is not there.
bool honours_conditional_delete(PyObject* file_system, PyObject* bucket, PyObject* object_key) {
  const std::string endpoint_key = endpoint_of(file_system);
  auto& known = conditional_delete_by_endpoint();
  if (auto found = known.find(endpoint_key); found != known.end()) return found->second;
  Ref parts = call_method(object_key, "rpartition"_name, {"/"_name});
  Ref probe_key =
      concat({PyTuple_GET_ITEM(parts.get(), 0), PyTuple_GET_ITEM(parts.get(), 1), new_str(kProbeName).get()});
  Ref etag = new_str(kProbeETag);
  bool honoured = false;
  try {
    call_s3(file_system, "delete_object",
            {{"Bucket"_name, bucket}, {"Key"_name, probe_key.get()}, {"IfMatch"_name, etag.get()}});
  } catch (const PythonError&) {
    const long code = pending_os_errno();
    honoured = pending_error_is_not_found() || code == EINVAL;
    if (!honoured && code != ENOSYS) {
      Ref full_key = concat({bucket, "/"_name, probe_key.get()});
      rethrow_naming_refusal(file_system, full_key.get());
    }
    PyErr_Clear();
  }
  known[endpoint_key] = honoured;
  return honoured;
}

// The listing of directory `key` in one request, asked afresh, as s3fs's
// _lsdir gives it (a list of details, empty when nothing is under the
// prefix); s3fs's own error when the bucket is absent.
Ref lsdir_coroutine(PyObject* file_system, PyObject* key) {
  Ref lsdir = getattr(file_system, "_lsdir"_name);
  return call(lsdir.get(), {key}, {{"refresh"_name, Py_True}});
}

// `coroutine` started on s3fs's event loop: a concurrent future.
Ref on_loop(PyObject* file_system, Ref coroutine) {
  Ref submit = import_from("asyncio", "run_coroutine_threadsafe"_name);
  Ref loop = getattr(file_system, "loop"_name);
  return call(submit.get(), {coroutine.get(), loop.get()});
}

// The connections the file system's S3 client keeps (botocore's
// max_pool_connections: 10 unless the file system was given another, as
// config_kwargs or through FSSPEC_S3). Asked of the client's configuration,
// never set: the file system, its session and its configuration are the
// user's.
std::size_t connection_pool_of(PyObject* file_system) {
  constexpr std::size_t kBotocoreDefault = 10;
  Ref client = getattr(file_system, "s3"_name);
  Ref meta = getattr(client.get(), "meta"_name);
  Ref config = getattr(meta.get(), "config"_name);
  Ref pool = Ref::steal(PyObject_GetAttr(config.get(), "max_pool_connections"_name));
  if (!pool) {
    if (!pending_error_is(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    return kBotocoreDefault;
  }
  const Py_ssize_t connections = PyLong_Check(pool.get()) ? PyLong_AsSsize_t(pool.get()) : -1;
  if (connections == -1 && PyErr_Occurred()) PyErr_Clear();
  return connections > 0 ? static_cast<std::size_t>(connections) : kBotocoreDefault;
}

// A listed key as s3fs's ls takes it: without a trailing "/".
Ref directory_key(PyObject* key) { return call_method(key, "rstrip"_name, {"/"_name}); }

// The HEAD of `key` (an object key with its bucket), started on s3fs's
// event loop; null for a bucket, which is never an object.
Ref start_head(PyObject* file_system, PyObject* key) {
  auto [bucket, object_key] = split_bucket(key);
  if (PyUnicode_GET_LENGTH(object_key.get()) == 0) return {};
  Ref call_s3 = getattr(file_system, "_call_s3"_name);
  return on_loop(file_system, call(call_s3.get(), {"head_object"_name},
                                   {{"Bucket"_name, bucket.get()}, {"Key"_name, object_key.get()}}));
}

// Whether `key` holds an object, from its HEAD (start_head), as the parent's
// listing of s3fs's ls finds it: its details as that listing gives them
// (name, type, size), or null. An error of the store reads as "no object"
// there too, so it does here.
Ref object_from_head(PyObject* head, PyObject* key) {
  if (head == nullptr) return {};
  try {
    Ref answer = taken(head);
    Ref size = call_method(answer.get(), "get"_name, {"ContentLength"_name, Py_None});
    Ref details = new_dict();
    set_item(details.get(), "name"_name, key);
    Ref file_type = new_str("file");
    set_item(details.get(), "type"_name, file_type.get());
    set_item(details.get(), "size"_name, size.get());
    return details;
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_OSError)) throw;
    PyErr_Clear();
    return {};
  }
}

// Whether the last listing of each root (by endpoint and key) in this
// process found nothing under it. Per process, under the interpreter's lock;
// a hint for when to ask a question, never an answer: a root not listed yet
// counts as empty.
std::unordered_map<std::string, bool>& root_found_empty() {
  static std::unordered_map<std::string, bool> known;
  return known;
}

// Roots a process lists are few; past this many, the hints start afresh.
constexpr std::size_t kRootHints = 1024;

[[noreturn]] void raise_undeleted(const Place& file, PyObject* failure) {
  Ref code = call_method(failure, "get"_name, {"Code"_name, Py_None});
  Ref message = call_method(failure, "get"_name, {"Message"_name, Py_None});
  Ref shown = text_without_userinfo(file.path());
  raise(PyExc_OSError, "Could not delete %U: %S (%S)", shown.get(), message.get(), code.get());
}

// One DeleteObjects request for files[start, end), all in one bucket (the
// store's). Quiet: S3 answers with the keys it could not delete only.
void delete_objects(PyObject* file_system, std::vector<Place>& files, std::size_t start, std::size_t end,
                    const Removed& removed) {
  Ref first_key = key_of(files[start]);
  Ref bucket = split_bucket(first_key.get()).first;
  Ref objects = check(PyList_New(0));
  std::vector<Ref> object_keys;
  for (std::size_t i = start; i < end; ++i) {
    Ref key = key_of(files[i]);
    Ref object_key = split_bucket(key.get()).second;
    Ref object = new_dict();
    set_item(object.get(), "Key"_name, object_key.get());
    check_status(PyList_Append(objects.get(), object.get()));
    object_keys.push_back(std::move(object_key));
  }
  Ref request = new_dict();
  set_item(request.get(), "Objects"_name, objects.get());
  set_item(request.get(), "Quiet"_name, Py_True);
  // Not s3fs's public rm(list): it expands "[", "*" and "?" in the keys as
  // glob patterns (keys are exact here), and it drops the errors S3 reports
  // per key (a key it could not delete would read as deleted).
  Ref answer = [&] {
    try {
      return call_s3(file_system, "delete_objects", {{"Bucket"_name, bucket.get()}, {"Delete"_name, request.get()}});
    } catch (const PythonError&) {
      rethrow_naming_refusal(file_system, first_key.get());
    }
  }();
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

class S3Requests final : public ObjectStoreRequests {
 public:
  Ref read_keywords() const override {
    Ref keywords = new_dict();
    Ref one = check(PyLong_FromLong(1));
    set_item(keywords.get(), "max_concurrency"_name, one.get());
    return keywords;
  }

  // One listing request; only when nothing is under the root, a HEAD of its
  // own key, which is what s3fs's ls finds by listing the parent. While the
  // root's last listing found nothing (a store not written yet), the HEAD is
  // sent with the listing rather than after it: one round trip, not two.
  Ref list_root(PyObject* file_system, PyObject* key) const override {
    std::vector<Ref> keys;
    keys.push_back(directory_key(key));
    auto& hints = root_found_empty();
    const std::string hint_key = endpoint_of(file_system) + '\n' + utf8_of(keys.front().get());
    const auto hint = hints.find(hint_key);
    Ref head = hint == hints.end() || hint->second ? start_head(file_system, keys.front().get()) : Ref{};
    Ref listing;
    try {
      list_each(file_system, keys, [&](std::size_t, Ref answer) {
        listing = std::move(answer);
        return true;
      });
    } catch (const PythonError&) {
      cancel_started(head.get());
      throw;
    }
    const bool empty = listing && check_status(PyObject_IsTrue(listing.get())) == 0;
    if (hints.size() >= kRootHints) hints.clear();
    hints[hint_key] = empty;
    if (!empty) {
      if (head) settle_started(head.get());
      return listing;
    }
    if (!head) head = start_head(file_system, keys.front().get());
    Ref object = object_from_head(head.get(), keys.front().get());
    if (!object) return {};
    Ref found = check(PyList_New(0));
    check_status(PyList_Append(found.get(), object.get()));
    return found;
  }

  // Each listing is s3fs's own coroutine (_lsdir, one request a page), all
  // started on its event loop at once, then taken in order, each as soon as
  // it is there.
  void list_each(PyObject* file_system, const std::vector<Ref>& keys, const VisitListing& visit) const override {
    const std::vector<Ref> pending = start_listings(file_system, keys);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Ref listing = unless_not_found_at(file_system, keys[i].get(), [&] { return taken(pending[i].get()); });
      if (visit(i, std::move(listing))) return;
    }
  }

  std::vector<Ref> start_listings(PyObject* file_system, const std::vector<Ref>& keys) const override {
    std::vector<Ref> pending;
    for (const Ref& key : keys) {
      Ref listed_key = directory_key(key.get());
      pending.push_back(on_loop(file_system, lsdir_coroutine(file_system, listed_key.get())));
    }
    return pending;
  }

  // One GET (see read_keywords), with s3fs's retries and error translation.
  Ref start_read(PyObject* file_system, PyObject* key) const override {
    Ref cat_file = getattr(file_system, "_cat_file"_name);
    Ref one = check(PyLong_FromLong(1));
    return on_loop(file_system, call(cat_file.get(), {key}, {{"max_concurrency"_name, one.get()}}));
  }

  // Twice the client's connection pool: every connection busy, and the next
  // requests queued for the first that frees.
  std::size_t reads_at_once(PyObject* file_system) const override { return 2 * connection_pool_of(file_system); }

  // The scan has just listed the object, with its ETag: the DELETE carries it
  // as its condition (If-Match), so S3 itself says whether the object is
  // still there. Gone since the listing (another machine removed it): S3
  // answers "not found", and the answer is false, as the HEAD of the plain
  // way would have made it. Rewritten since, or a server that does not
  // honour the condition (asked once per endpoint): the plain way, HEAD then
  // DELETE, answers.
  bool remove_found(const StoreBackend& backend, const Place& file) const override {
    PyObject* details = file.listed();
    PyObject* etag =
        details != nullptr && PyDict_Check(details) ? PyDict_GetItemWithError(details, "ETag"_name) : nullptr;
    if (etag == nullptr) {
      if (PyErr_Occurred()) throw_python_error();
      return backend.StoreBackend::remove_found(file);
    }
    Ref file_system = file_system_of(file);
    Ref key = key_of(file);
    auto [bucket, object_key] = split_bucket(key.get());
    if (!honours_conditional_delete(file_system.get(), bucket.get(), object_key.get())) {
      return backend.StoreBackend::remove_found(file);
    }
    try {
      call_s3(file_system.get(), "delete_object",
              {{"Bucket"_name, bucket.get()}, {"Key"_name, object_key.get()}, {"IfMatch"_name, etag}});
    } catch (const PythonError&) {
      if (pending_error_is_not_found()) {
        PyErr_Clear();
        return false;
      }
      if (!pending_error_is_refused_condition()) rethrow_naming_refusal(file_system.get(), key.get());
      PyErr_Clear();
      return backend.StoreBackend::remove_found(file);
    }
    // What rm_file does after its DELETE: listings the file system object
    // kept no longer show the object.
    call_method(file_system.get(), "invalidate_cache"_name, {key.get()});
    return true;
  }

  void remove_files(const StoreBackend&, std::vector<Place>& files, const Removed& removed) const override {
    if (files.empty()) return;
    Ref file_system = file_system_of(files.front());
    const std::size_t count = files.size();
    for (std::size_t start = 0; start < count; start += kDeleteBatch) {
      delete_objects(file_system.get(), files, start, std::min(count, start + kDeleteBatch), removed);
    }
  }
};

}  // namespace

const ObjectStoreRequests& s3_requests() {
  static const S3Requests requests;
  return requests;
}

}  // namespace tsl::runvault
