// The read side beyond one ID: the cache lookup by identity fields, the record
// filter, and the listing of every stored result, newest first.
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "log.hpp"

namespace tsl::runvault {

namespace {

Ref find_body(Invocation& in) {
  Ref compute = in.lookup("_compute_simulation_id"_name);
  Ref simulation_id = call(compute.get(), {},
                           {{"component_name"_name, in.arg(0)},
                            {"factory_name"_name, in.arg(1)},
                            {"component_settings"_name, in.arg(2)},
                            {"model_parameters"_name, in.arg(3)},
                            {"hyperparameters"_name, in.arg(4)},
                            {"simulation_type"_name, in.arg(5)}});
  Ref load = in.lookup("load_simulation_result"_name);
  return call(load.get(), {simulation_id.get()});
}

// A given filter fails when the record's value differs from it; attributes
// are read only for given filters, and nothing after the first failure.
bool passes(PyObject* record, PyObject* attribute, PyObject* filter) {
  if (filter == Py_None) return true;
  Ref value = getattr(record, attribute);
  Ref differs = check(PyObject_RichCompare(value.get(), filter, Py_NE));
  return !is_true(differs.get());
}

Ref matches_body(Invocation& in) {
  PyObject* record = in.arg(0);
  const bool match = passes(record, "component_name"_name, in.arg(1)) &&
                     passes(record, "factory_name"_name, in.arg(2)) && passes(record, "pdk_name"_name, in.arg(3)) &&
                     passes(record, "status"_name, in.arg(4));
  return bool_ref(match);
}

enum ListArg { component_name, factory_name, simulation_type, pdk_name, status };

Ref type_directories(PyObject* simulations_dir, PyObject* simulation_type) {
  Ref type_dirs = new_list();
  if (simulation_type != Py_None) {
    Ref only = check(PyNumber_TrueDivide(simulations_dir, simulation_type));
    check_status(PyList_Append(type_dirs.get(), only.get()));
    return type_dirs;
  }
  Ref entries = call_method(simulations_dir, "iterdir"_name);
  for_each(entries.get(), [&](PyObject* entry) {
    if (is_true(call_method(entry, "is_dir"_name).get())) check_status(PyList_Append(type_dirs.get(), entry));
  });
  return type_dirs;
}

void read_if_matching(const Invocation& in, PyObject* file_path, PyObject* results) {
  Ref orjson = in.lookup("orjson"_name);
  Ref loads = getattr(orjson.get(), "loads"_name);
  Ref bytes = call_method(file_path, "read_bytes"_name);
  Ref data = call(loads.get(), {bytes.get()});
  Ref record_class = in.lookup("StoredSimulationResult"_name);
  Ref record = call_method(record_class.get(), "model_validate"_name, {data.get()});
  Ref matches = in.lookup("_matches_filters"_name);
  Ref keep = call(matches.get(), {record.get(), in.arg(component_name), in.arg(factory_name), in.arg(pdk_name),
                                  in.arg(status)});
  if (is_true(keep.get())) check_status(PyList_Append(results, record.get()));
}

// A damaged file costs a warning, not the listing; only the Exception family
// is caught, so interrupts and exits still go through.
void read_guarded(const Invocation& in, PyObject* file_path, PyObject* results) {
  try {
    read_if_matching(in, file_path, results);
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
    log_warning(in, "Failed to parse simulation file: ", file_path);
  }
}

void sort_newest_first(PyObject* results) {
  Ref operator_module = import_module("operator");
  Ref attrgetter = getattr(operator_module.get(), "attrgetter"_name);
  Ref by_date = call(attrgetter.get(), {"simulation_date"_name});
  Ref sort = getattr(results, "sort"_name);
  call(sort.get(), {}, {{"key"_name, by_date.get()}, {"reverse"_name, Py_True}});
}

Ref list_body(Invocation& in) {
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  Ref simulations_dir = call(get_dir.get());
  if (!is_true(call_method(simulations_dir.get(), "exists"_name).get())) return new_list();
  Ref results = new_list();
  Ref type_dirs = type_directories(simulations_dir.get(), in.arg(simulation_type));
  Ref pattern = new_str("*.json");
  for_each(type_dirs.get(), [&](PyObject* type_dir) {
    if (!is_true(call_method(type_dir, "exists"_name).get())) return;
    Ref files = call_method(type_dir, "glob"_name, {pattern.get()});
    for_each(files.get(), [&](PyObject* file_path) { read_guarded(in, file_path, results.get()); });
  });
  sort_newest_first(results.get());
  return results;
}

constexpr Param find_params[] = {
    {"component_name", "str", Accepts::exactly_str, ParamKind::keyword_only},
    {"factory_name", "str", Accepts::exactly_str, ParamKind::keyword_only},
    {"component_settings", "dict[str, Any]", Accepts::exactly_dict, ParamKind::keyword_only},
    {"model_parameters", "dict[str, Any]", Accepts::exactly_dict, ParamKind::keyword_only},
    {"hyperparameters", "SimulationHyperparameters", Accepts::anything, ParamKind::keyword_only},
    {"simulation_type", "SimulationType", Accepts::anything, ParamKind::keyword_only},
};

constexpr Param matches_params[] = {
    {"result", "StoredSimulationResult"},
    {"component_name", "str | None", Accepts::exactly_str_or_none},
    {"factory_name", "str | None", Accepts::exactly_str_or_none},
    {"pdk_name", "str | None", Accepts::exactly_str_or_none},
    {"status", "str | None", Accepts::exactly_str_or_none},
};

constexpr Param list_params[] = {
    {"component_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"factory_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"simulation_type", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"pdk_name", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
    {"status", "str | None", Accepts::exactly_str_or_none, ParamKind::keyword_only, defaults_to_none},
};

}  // namespace

const FunctionSpec find_simulation_result{
    "find_simulation_result",
    nullptr,
    find_params,
    "StoredSimulationResult | None",
    "Find a cached simulation result by its identity fields.\n"
    "\n"
    "Computes the simulation ID from the identity fields and loads the\n"
    "result stored under it, if any.\n"
    "\n"
    "Args:\n"
    "    component_name: Name of the simulated component.\n"
    "    factory_name: Name of the factory that builds the component.\n"
    "    component_settings: Settings the component was built with.\n"
    "    model_parameters: Parameters of the simulation model.\n"
    "    hyperparameters: Solver hyperparameters of the simulation.\n"
    "    simulation_type: Kind of simulation.\n"
    "\n"
    "Returns:\n"
    "    StoredSimulationResult if this simulation is stored, None otherwise.",
    find_body,
};

const FunctionSpec matches_filters{
    "_matches_filters",
    nullptr,
    matches_params,
    "bool",
    "Check if a result matches the given filters.",
    matches_body,
};

const FunctionSpec list_simulation_results{
    "list_simulation_results",
    nullptr,
    list_params,
    "list[StoredSimulationResult]",
    "List simulation results with optional filters.\n"
    "\n"
    "Scans the filesystem for simulation result files and filters them.\n"
    "\n"
    "Args:\n"
    "    component_name: Keep only results of this component.\n"
    "    factory_name: Keep only results built by this factory.\n"
    "    simulation_type: Scan only this simulation type's directory.\n"
    "    pdk_name: Keep only results of this process design kit.\n"
    "    status: Keep only results with this status.\n"
    "\n"
    "Returns:\n"
    "    Matching results, newest first.",
    list_body,
};

}  // namespace tsl::runvault
