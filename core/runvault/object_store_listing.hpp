// An object store's listings, read as directories: the entries of one
// listing (a name listed as a file and as a directory is one entry; a folder
// marker is no entry), and the calls that ask the store afresh.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "common/ref.hpp"

namespace tsl::runvault {

// The size in bytes a listing's `details` of an entry give; nullopt when
// they give none that is a size.
std::optional<std::size_t> size_in(PyObject* details);

bool ends_with(PyObject* text, PyObject* suffix);

// One name of a directory's listing. An object store holds an object
// "x.json" and objects under "x.json/" side by side, and lists the name
// twice, as a file and as a directory: that is one entry, a file that is
// also a directory.
struct ListedEntry {
  Ref name;
  bool file = false;
  bool directory = false;
  Ref details;  // the listing's details of the file, if it is one
};

struct DirectoryListing {
  std::vector<ListedEntry> entries;
  // The listing found the directory's own key, as an object: the place is an
  // object, not a directory.
  bool is_object = false;
};

// The entries of `listing` (what ls_afresh gave for `key`, or null) in its order.
DirectoryListing entries_of(PyObject* listing, PyObject* key);

// Whether `key` is there: fs.info(key, refresh=True), a HEAD on S3. Only
// "not found" means absent; any other error raises.
bool exists_afresh(PyObject* file_system, PyObject* key);

}  // namespace tsl::runvault
