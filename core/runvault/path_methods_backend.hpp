// The backend that works through the path object's own methods. It serves
// every local path the native calls may not stand in for (a PosixPath
// subclass, a patched class, a file:// or local:// UPath), and is the base of
// the object store's backend, which differs only where an object store must.
#pragma once

#include "backend.hpp"

namespace tsl::runvault {

class PathMethodsBackend : public StoreBackend {
 public:
  bool exists(const Place& place) const override;
  Place child(const Place& directory, PyObject* name) const override;
  void for_each_type_directory(const Place& root, const VisitPlace& visit) const override;
  void for_each_file(const Place& directory, const NameSuffix& suffix, const VisitPlace& visit) const override;
  std::optional<Place> first_file(const Place& directory, const NameSuffix& suffix) const override;
  Ref read(const Place& file) const override;
  void make_directories(const Place& directory) const override;
  // A temporary file beside the result, renamed over it.
  void publish(const Place& file, PyObject* data) const override;
  bool remove(const Place& file) const override;
};

// "*" and the suffix with its glob pattern characters standing for themselves.
Ref glob_pattern_for(const NameSuffix& suffix);

// The OSError of a failed step of a save, re-raised against the result file
// `file_path`, as one write_bytes of it would report it; any other error goes
// on unchanged. Call with the error pending.
[[noreturn]] void raise_against(PyObject* file_path);

}  // namespace tsl::runvault
