// The calls every part of the object store backend makes: a place's file
// system and key, a key's bucket, a started request's answer or its end.
#include "object_store.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

namespace tsl::runvault {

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

std::pair<Ref, Ref> split_bucket(PyObject* key) {
  Ref stripped = call_method(key, "lstrip"_name, {"/"_name});
  Ref parts = call_method(stripped.get(), "partition"_name, {"/"_name});
  return {Ref::own(PyTuple_GET_ITEM(parts.get(), 0)), Ref::own(PyTuple_GET_ITEM(parts.get(), 2))};
}

}  // namespace tsl::runvault
