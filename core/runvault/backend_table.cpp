// Which backend reaches a root: the table of rows, the first of which that
// takes the root makes its place, and the facts the rows ask that are no
// fast path's gate.
#include <Python.h>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "gates.hpp"
#include "state.hpp"

namespace tsl::runvault {

// The backends of the table's rows, each defined in its own file.
const StoreBackend& native_local_backend();  // native_local_backend.cpp
const StoreBackend& local_upath_backend();   // path_methods_backend.cpp, renaming with `rename`
const StoreBackend& s3_backend();            // object_store_backend.cpp, with s3_requests.cpp
const StoreBackend& object_store_backend();  // object_store_backend.cpp, with fsspec_requests.cpp

namespace {

// Whether `path` is a pathlib.Path (of the standard class or a subclass): a
// subclass check on each call, nothing kept.
bool is_pathlib_path(const Invocation& in, PyObject* path) {
  PyObject* path_class = state_of(in).standard.path_class.get();
  return path_class != nullptr && PyObject_TypeCheck(path, reinterpret_cast<PyTypeObject*>(path_class));
}

// Whether `path` names a file on a local file system: its class has
// __fspath__ (os.PathLike), which is what promises a file-system path. Every
// pathlib.Path does, and so does a file:// or local:// UPath; a path of an
// object store does not. The lookup is kept for the last class asked about
// (Gates::fspath).
bool names_local_file(const Invocation& in, PyObject* path) {
  if (is_pathlib_path(in, path)) return true;
  // Looked up as os.fspath() looks it up: on the class, kept by its version tag.
  const Ref fspath = state_of(in).gates.fspath.find(
      in.module_state().names, Py_TYPE(path), [](PyTypeObject* type) { return find_on_type(type, "__fspath__"_name); });
  return static_cast<bool>(fspath);
}

bool any_file_system(const Invocation&, PyObject*) { return true; }

// Which backend reaches a root: the first row that takes it. Each row asks
// one question of the root's path object or of its file system object
// (`root.fs`, asked for once), about its class. A fast path's row asks its
// gate (gates.cpp); the others ask a fact above. Where the answer rests on
// more than a type check, it is kept for the last class asked about
// (docs/internals.md, the backend table). A new backend is a new file, and
// its row here with its accessor declared above.
struct Row {
  enum class Asks { path, file_system };
  Asks asks;
  bool (*takes)(const Invocation& in, PyObject* object);
  const StoreBackend& (*backend)();
};

constexpr Row kRows[] = {
    // Exactly pathlib's local class, unchanged since import: the native file calls.
    {Row::Asks::path, native_file_calls_serve, native_local_backend},
    // Any other pathlib.Path (a subclass, a patched class): its own methods.
    {Row::Asks::path, is_pathlib_path, path_methods_backend},
    // Any other path of a local file (its class has __fspath__: a file:// or
    // local:// UPath): its own methods.
    {Row::Asks::path, names_local_file, local_upath_backend},
    // An fsspec root whose file system class has s3fs's _call_s3, _ls and _lsdir: S3's own requests.
    {Row::Asks::file_system, s3_requests_serve, s3_backend},
    // Any other fsspec root: its file system's own calls.
    {Row::Asks::file_system, any_file_system, object_store_backend},
};

}  // namespace

Place place_for(const Invocation& in, PyObject* path) {
  Ref file_system;
  for (const Row& row : kRows) {
    PyObject* asked = path;
    if (row.asks == Row::Asks::file_system) {
      if (!file_system) file_system = getattr(path, "fs"_name);
      asked = file_system.get();
    }
    if (row.takes(in, asked)) return row.backend().place_of(in, path);
  }
  // The last row takes every root that has a file system.
  raise(PyExc_SystemError, "no store backend takes this simulations directory");
}

}  // namespace tsl::runvault
