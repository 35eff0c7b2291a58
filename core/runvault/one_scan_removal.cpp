// Removing what one scan of the store found, by the IDs a listing returned.
#include "one_scan_removal.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "log.hpp"

namespace tsl::runvault {

namespace {

// The result files of one scan of the store, by the IDs whose lookup finds
// them: "<anything>_<id>.json" is a file of every ID that follows one of its
// "_". Each ID keeps its files in scan order, the order in which the lookup
// by ID would meet them one removal after another.
class FilesById {
 public:
  explicit FilesById(const Place& root) {
    if (!root.may_list()) return;
    root.scan(NameSuffix{".json"_name}, [&](Place&, std::vector<Place>& files) {
      for (Place& file : files) add(std::move(file));
      return false;
    });
  }

  // The next file the lookup of `simulation_id` finds, taken out; nullopt
  // when there is none.
  std::optional<Place> take(PyObject* simulation_id) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(simulation_id) ? PyUnicode_AsUTF8AndSize(simulation_id, &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();  // such an ID names no file
      return std::nullopt;
    }
    auto found = files_of_.find(std::string(text, static_cast<std::size_t>(size)));
    if (found == files_of_.end()) return std::nullopt;
    std::deque<std::size_t>& indices = found->second;
    while (!indices.empty() && taken_[indices.front()]) indices.pop_front();  // taken by another ID
    if (indices.empty()) return std::nullopt;
    const std::size_t index = indices.front();
    indices.pop_front();
    taken_[index] = true;
    return std::move(files_[index]);
  }

 private:
  void add(Place file) {
    Ref name = getattr(file.path(), "name"_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
      PyErr_Clear();
      return;
    }
    // Listed by the ".json" suffix: the stem is what comes before it.
    const std::string_view file_name(text, static_cast<std::size_t>(size));
    const std::string_view stem = file_name.substr(0, file_name.size() - std::min<std::size_t>(file_name.size(), 5));
    const std::size_t index = files_.size();
    files_.push_back(std::move(file));
    taken_.push_back(false);
    for (std::size_t cut = stem.find('_'); cut != std::string_view::npos; cut = stem.find('_', cut + 1)) {
      files_of_[std::string(stem.substr(cut + 1))].push_back(index);
    }
  }

  std::vector<Place> files_;
  std::vector<bool> taken_;
  std::unordered_map<std::string, std::deque<std::size_t>> files_of_;
};

}  // namespace

Py_ssize_t remove_after_one_scan(const Invocation& in, const Place& root, PyObject* results,
                                 const RemoveFiles& remove_files) {
  FilesById files(root);
  std::vector<Place> doomed;
  for_each(results, [&](PyObject* record) {
    Ref simulation_id = getattr(record, "simulation_id"_name);
    if (std::optional<Place> file = files.take(simulation_id.get())) doomed.push_back(std::move(*file));
  });
  Py_ssize_t deleted_count = 0;
  remove_files(doomed, [&](std::size_t i) {
    log_debug(in, "Deleted simulation file: ", doomed[i].path());
    ++deleted_count;
  });
  return deleted_count;
}

}  // namespace tsl::runvault
