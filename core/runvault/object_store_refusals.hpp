// The object store's refusals, each named for what was refused: a root
// behind a caching layer, a save the store would not take, and a read a
// batch call handed back as an error. A refusal of the store's keys
// (rethrow_naming_refusal, object_store.hpp) is defined here too.
#pragma once

#include <Python.h>

#include "backend.hpp"

namespace tsl::runvault {

// Through a caching layer, the store's answers would come from copies: a
// find after a delete (by this process or by another machine) would still
// find the deleted result. Raises ValueError when `file_system` (a root's
// `fs`) is one of fsspec's caching layers.
void refuse_caching_layer(PyObject* file_system);

// A write of `file` (its key `key`) that found nothing: named, and nothing
// is made. Raises from the pending error, which becomes the cause.
[[noreturn]] void raise_not_saved(PyObject* file_system, const Place& file, PyObject* key);

// Re-raises `error`, an exception object a batch call handed back for `key`.
[[noreturn]] void raise_object(PyObject* error, PyObject* file_system, PyObject* key);

}  // namespace tsl::runvault
