// The object store's refusals, named.
#include "object_store_refusals.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "log.hpp"
#include "object_store.hpp"
#include "object_store_listing.hpp"

namespace tsl::runvault {

namespace {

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

}  // namespace

void refuse_caching_layer(PyObject* file_system) {
  if (Ref layer = caching_layer_of(file_system)) {
    raise(PyExc_ValueError,
          "The simulations directory (TESSALINE_SIMULATIONS_DIR) is reached through fsspec's '%U' caching "
          "layer, whose local copies would keep answering for results deleted or rewritten since; give the "
          "store's own URL, without '%U::'",
          layer.get(), layer.get());
  }
}

// The bucket is blamed only when it is what is missing; otherwise the store
// refused this key (S3 answers "not found" for some keys it cannot take),
// and the message says so with the store's answer.
void raise_not_saved(PyObject* file_system, const Place& file, PyObject* key) {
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
    PyErr_Format(PyExc_FileNotFoundError, "Cannot save %R: the store refused this key: %S", shown.get(), answer.get());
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

void raise_object(PyObject* error, PyObject* file_system, PyObject* key) {
  PyErr_SetRaisedException(Py_NewRef(error));
  rethrow_naming_refusal(file_system, key);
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

}  // namespace tsl::runvault
