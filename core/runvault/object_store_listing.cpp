// Listings and folder markers on an object store.
#include "object_store_listing.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "object_store.hpp"

namespace tsl::runvault {

namespace {

// The last part of a listed key.
Ref base_name_of(PyObject* key) {
  Ref stripped = call_method(key, "rstrip"_name, {"/"_name});
  Ref parts = call_method(stripped.get(), "rpartition"_name, {"/"_name});
  return Ref::own(PyTuple_GET_ITEM(parts.get(), 2));
}

// A folder marker: the zero-byte object "<dir>/" that S3 consoles ("Create
// folder"), rclone, Hadoop and many sync tools write for each folder. It
// makes its key a folder, not an object (before, a marker at a type
// directory hid that type's results, and one at the root refused the store).
bool is_folder_marker(PyObject* full_name, PyObject* details) {
  return ends_with(full_name, "/"_name) && size_in(details) == std::size_t{0};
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

}  // namespace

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

bool ends_with(PyObject* text, PyObject* suffix) {
  const Py_ssize_t result = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
  if (result < 0) throw_python_error();
  return result == 1;
}

DirectoryListing entries_of(PyObject* listing, PyObject* key) {
  DirectoryListing result;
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
    ListedEntry& entry = result.entries[index];
    if (is_directory) {
      entry.directory = true;
    } else {
      entry.file = true;
      entry.details = Ref::own(details);
    }
  });
  return result;
}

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

Ref ls_afresh(PyObject* file_system, PyObject* key) {
  Ref ls = getattr(file_system, "ls"_name);
  return unless_not_found_at(file_system, key, [&] {
    return ask_past_removals(
        [&] { return call(ls.get(), {key}, {{"detail"_name, Py_True}, {"refresh"_name, Py_True}}); });
  });
}

}  // namespace tsl::runvault
