// Removing stored results: one by ID, or every result a listing returns.
//
// The module's own functions reach each other through the module namespace,
// looked up at the moment of each call (in.lookup), never through a direct
// C++ call: rebinding `_find_simulation_file`, `list_simulation_results` or
// `delete_simulation_result` from Python changes what these bodies call.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "removal.hpp"

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "gates.hpp"
#include "layout.hpp"
#include "log.hpp"

namespace tsl::runvault {

namespace {

constexpr Param delete_params[] = {
    {"simulation_id", "str", Accepts::exactly_str},
};

constexpr auto clear_params = leading_params<param_index(kFilterKeywords, "status")>(kFilterKeywords);

// The answer of a deletion of `file`, which `removed` says, with its log line.
bool answer_removal(const Invocation& in, const Place& file, bool removed) {
  if (removed) log_debug(in, "Deleted simulation file: ", file.path());
  return removed;
}

// While the namespace holds the module's own lookup, the deletion runs it
// itself: the file it finds was just listed, which the backend may take as
// the existence test (see remove_found).
Ref delete_body(const Args<delete_params>& args) {
  const Invocation& in = args.invocation();
  PyObject* simulation_id = args.get<"simulation_id">();
  if (own_lookup_in_namespace(in)) {
    Ref get_dir = in.lookup("get_simulations_dir"_name);
    Ref simulations_dir = call(get_dir.get());
    const std::optional<Place> file = find_result_place(in, simulations_dir.get(), simulation_id);
    return bool_ref(file && answer_removal(in, *file, file->remove_found()));
  }
  Ref find = in.lookup("_find_simulation_file"_name);
  Ref file_path = call(find.get(), {simulation_id});
  if (file_path.get() == Py_None) return bool_ref(false);
  const Place file = place_for(in, file_path.get());
  return bool_ref(answer_removal(in, file, file.exists() && file.remove()));
}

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

// The filters go on to the listing by the same names. While the module's own
// deletion and lookup are bound, the backend removes the results (by default
// through that deletion, one after another; see remove_all).
Ref clear_body(const Args<clear_params>& args) {
  const Invocation& in = args.invocation();
  Ref list = in.lookup("list_simulation_results"_name);
  Ref results = call(list.get(), {},
                     {args.keyword<"component_name">(), args.keyword<"factory_name">(),
                      args.keyword<"simulation_type">(), args.keyword<"pdk_name">()});
  if (!is_true(results.get())) return check(PyLong_FromLong(0));
  Py_ssize_t deleted_count = 0;
  if (own_removal_in_namespace(in)) {
    Ref get_dir = in.lookup("get_simulations_dir"_name);
    Ref simulations_dir = call(get_dir.get());
    const Place root = place_for(in, simulations_dir.get());
    deleted_count = root.backend().remove_all(in, root, results.get());
  } else {
    deleted_count = delete_each(in, results.get());
  }
  Ref count = check(PyLong_FromSsize_t(deleted_count));
  log_debug(in, "Cleared ", count.get(), " simulation result(s)");
  return count;
}

}  // namespace

Py_ssize_t delete_each(const Invocation& in, PyObject* results) {
  Py_ssize_t deleted_count = 0;
  for_each(results, [&](PyObject* record) {
    Ref simulation_id = getattr(record, "simulation_id"_name);
    Ref remove = in.lookup("delete_simulation_result"_name);
    if (is_true(call(remove.get(), {simulation_id.get()}).get())) ++deleted_count;
  });
  return deleted_count;
}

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

const FunctionSpec delete_simulation_result =
    define_function<delete_params, delete_body>("delete_simulation_result", nullptr, "bool",
                                                "Delete a simulation result by its ID.\n"
                                                "\n"
                                                "Args:\n"
                                                "    simulation_id: ID of the simulation.\n"
                                                "\n"
                                                "Returns:\n"
                                                "    True if a result file was deleted, False otherwise.");

const FunctionSpec clear_simulation_results =
    define_function<clear_params, clear_body>("clear_simulation_results", nullptr, "int",
                                              "Clear simulation results with optional filters.\n"
                                              "\n"
                                              "Args:\n"
                                              "    component_name: Clear only results of this component.\n"
                                              "    factory_name: Clear only results built by this factory.\n"
                                              "    simulation_type: Clear only this simulation type's results.\n"
                                              "    pdk_name: Clear only results of this process design kit.\n"
                                              "\n"
                                              "Returns:\n"
                                              "    Number of results deleted.");

}  // namespace tsl::runvault
