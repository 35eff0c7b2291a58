// Removing stored results: one by ID, or every result a listing returns.
//
// The module's own functions reach each other through the module namespace,
// looked up at the moment of each call (in.lookup), never through a direct
// C++ call: rebinding `_find_simulation_file`, `list_simulation_results` or
// `delete_simulation_result` from Python changes what these bodies call.
#include <optional>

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
    Ref simulations_dir = current_simulations_dir(in);
    const std::optional<Place> file = find_result_place(in, simulations_dir.get(), simulation_id);
    return bool_ref(file && answer_removal(in, *file, file->remove_found()));
  }
  Ref find = in.lookup("_find_simulation_file"_name);
  Ref file_path = call(find.get(), {simulation_id});
  if (file_path.get() == Py_None) return bool_ref(false);
  const Place file = place_for(in, file_path.get());
  return bool_ref(answer_removal(in, file, file.exists() && file.remove()));
}

// Deletes each of `results` through whatever delete_simulation_result the
// module holds at that moment, in order; how many it deleted.
Py_ssize_t delete_each(const Invocation& in, PyObject* results) {
  Py_ssize_t deleted_count = 0;
  for_each(results, [&](PyObject* record) {
    Ref simulation_id = getattr(record, "simulation_id"_name);
    Ref remove = in.lookup("delete_simulation_result"_name);
    if (is_true(call(remove.get(), {simulation_id.get()}).get())) ++deleted_count;
  });
  return deleted_count;
}

// The filters go on to the listing by the same names. While the module's own
// deletion and lookup are bound, a backend that can remove them all at once
// does (remove_all); otherwise each goes through that deletion, one after
// another.
Ref clear_body(const Args<clear_params>& args) {
  const Invocation& in = args.invocation();
  Ref list = in.lookup("list_simulation_results"_name);
  Ref results = call(list.get(), {},
                     {args.keyword<"component_name">(), args.keyword<"factory_name">(),
                      args.keyword<"simulation_type">(), args.keyword<"pdk_name">()});
  Ref simulations_dir = current_simulations_dir(in);
  const Place root = place_for(in, simulations_dir.get());
  PyObject* simulation_type = args.get<"simulation_type">();
  if (simulation_type == Py_None || type_name_acceptable(simulation_type)) {
    root.backend().remove_stale_temporaries(root, simulation_type);
  }
  if (!is_true(results.get())) return check(PyLong_FromLong(0));
  std::optional<Py_ssize_t> removed_all;
  if (own_removal_in_namespace(in)) {
    removed_all = root.backend().remove_all(in, root, results.get());
  }
  const Py_ssize_t deleted_count = removed_all ? *removed_all : delete_each(in, results.get());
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
