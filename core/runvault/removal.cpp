// Removing stored results: one by ID, or every result a listing returns.
//
// The module's own functions reach each other through the module namespace,
// looked up at the moment of each call (in.lookup), never through a direct
// C++ call: rebinding `_find_simulation_file`, `list_simulation_results` or
// `delete_simulation_result` from Python changes what these bodies call.
#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "log.hpp"

namespace tsl::runvault {

namespace {

constexpr Param delete_params[] = {
    {"simulation_id", "str", Accepts::exactly_str},
};

constexpr auto clear_params = leading_params<param_index(kFilterKeywords, "status")>(kFilterKeywords);

Ref delete_body(const Args<delete_params>& args) {
  const Invocation& in = args.invocation();
  Ref find = in.lookup("_find_simulation_file"_name);
  Ref file_path = call(find.get(), {args.get<"simulation_id">()});
  if (file_path.get() == Py_None) return bool_ref(false);
  Place file;
  const StoreBackend& backend = backend_for(in, file_path.get(), file);
  if (!backend.exists(file) || !backend.remove(file)) return bool_ref(false);
  log_debug(in, "Deleted simulation file: ", file_path.get());
  return bool_ref(true);
}

// The result files of one scan of the store, by the IDs whose lookup finds
// them: "<anything>_<id>.json" is a file of every ID that follows one of its
// "_". Each ID keeps its files in scan order, the order in which the lookup
// by ID would meet them one removal after another.
class FilesById {
 public:
  FilesById(const StoreBackend& backend, const Place& root) {
    if (!backend.may_list(root)) return;
    backend.for_each_type_directory(root, [&](Place& type_dir) {
      backend.for_each_file(type_dir, NameSuffix{".json"_name}, [&](Place& file) {
        add(Place(Ref::own(file.path())));
        return false;
      });
      return false;
    });
  }

  // The next file the lookup of `simulation_id` finds, taken out; null when
  // there is none.
  const Place* take(PyObject* simulation_id) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(simulation_id) ? PyUnicode_AsUTF8AndSize(simulation_id, &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();  // such an ID names no file
      return nullptr;
    }
    auto found = files_of_.find(std::string(text, static_cast<std::size_t>(size)));
    if (found == files_of_.end()) return nullptr;
    std::deque<std::size_t>& indices = found->second;
    while (!indices.empty() && taken_[indices.front()]) indices.pop_front();  // taken by another ID
    if (indices.empty()) return nullptr;
    const std::size_t index = indices.front();
    indices.pop_front();
    taken_[index] = true;
    return &files_[index];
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

// What deleting each listed result through the module's own deletion does,
// with one scan and the store's batch removal: the same files removed, the
// same log lines in the same order, the same count.
Py_ssize_t remove_in_batches(const Invocation& in, const StoreBackend& backend, const Place& root, PyObject* results) {
  FilesById files(backend, root);
  std::vector<Place> doomed;
  for_each(results, [&](PyObject* record) {
    Ref simulation_id = getattr(record, "simulation_id"_name);
    if (const Place* file = files.take(simulation_id.get())) doomed.push_back(Place(Ref::own(file->path())));
  });
  Py_ssize_t deleted_count = 0;
  backend.remove_all(doomed, [&](std::size_t i) {
    log_debug(in, "Deleted simulation file: ", doomed[i].path());
    ++deleted_count;
  });
  return deleted_count;
}

// Each result deleted through whatever delete_simulation_result the module
// holds at that moment.
Py_ssize_t remove_one_by_one(const Invocation& in, PyObject* results) {
  Py_ssize_t deleted_count = 0;
  for_each(results, [&](PyObject* record) {
    Ref simulation_id = getattr(record, "simulation_id"_name);
    Ref remove = in.lookup("delete_simulation_result"_name);
    if (is_true(call(remove.get(), {simulation_id.get()}).get())) ++deleted_count;
  });
  return deleted_count;
}

// The filters go on to the listing by the same names. Where the module's own
// deletion and lookup are bound and the store removes in batches, the
// deletions are done together, with the same answers.
Ref clear_body(const Args<clear_params>& args) {
  const Invocation& in = args.invocation();
  Ref list = in.lookup("list_simulation_results"_name);
  Ref results = call(list.get(), {},
                     {args.keyword<"component_name">(), args.keyword<"factory_name">(),
                      args.keyword<"simulation_type">(), args.keyword<"pdk_name">()});
  if (!is_true(results.get())) return check(PyLong_FromLong(0));
  Ref remove = in.lookup("delete_simulation_result"_name);
  Ref lookup = in.find("_find_simulation_file"_name);
  Py_ssize_t deleted_count = 0;
  if (is_function_of(remove.get(), delete_simulation_result) && lookup &&
      is_function_of(lookup.get(), find_simulation_file)) {
    Ref get_dir = in.lookup("get_simulations_dir"_name);
    Ref simulations_dir = call(get_dir.get());
    Place root;
    const StoreBackend& backend = backend_for(in, simulations_dir.get(), root);
    deleted_count = backend.removes_in_batches() ? remove_in_batches(in, backend, root, results.get())
                                                 : remove_one_by_one(in, results.get());
  } else {
    deleted_count = remove_one_by_one(in, results.get());
  }
  Ref count = check(PyLong_FromSsize_t(deleted_count));
  log_debug(in, "Cleared ", count.get(), " simulation result(s)");
  return count;
}

}  // namespace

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
