// Saving a result record as its JSON file and loading it back by ID.
//
// Every module-level name a body uses, the module's own functions included,
// is looked up in the module namespace at the moment of use (in.lookup) and
// never kept between calls: rebinding a module attribute from Python, say
// get_simulations_dir or _find_simulation_file, changes what the very next
// call does, also where one function of the module calls another.
#include "records.hpp"
#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "layout.hpp"
#include "log.hpp"

namespace tsl::runvault {

namespace {

constexpr auto save_params = identity_keywords_then(std::array<Param, 6>{{
    {"result", "SerializedSimulationResult", Accepts::anything, ParamKind::keyword_only},
    {"wavelengths", "list[float]", Accepts::exactly_list, ParamKind::keyword_only},
    {"execution_time_seconds", "float", Accepts::real_number, ParamKind::keyword_only},
    {"status", "SimulationStatus", Accepts::anything, ParamKind::keyword_only, defaults_to("success")},
    {"error_message", "str", Accepts::exactly_str, ParamKind::keyword_only, defaults_to("")},
    {"pdk_version", "str", Accepts::exactly_str, ParamKind::keyword_only, defaults_to("")},
}});

constexpr Param load_params[] = {
    {"simulation_id", "str", Accepts::exactly_str},
};

Ref current_time_text(const Invocation& in) {
  Ref datetime = in.lookup("datetime"_name);
  Ref now = getattr(datetime.get(), "now"_name);
  Ref utc = in.lookup("UTC"_name);
  Ref moment = call(now.get(), {utc.get()});
  return call_method(moment.get(), "isoformat"_name);
}

Ref version_text(const Invocation& in) {
  Ref version = in.lookup("__version__"_name);
  if (PyUnicode_CheckExact(version.get())) return version;
  return check(PyObject_Str(version.get()));
}

// orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2), evaluated in
// its order: `orjson` is looked up for the callee, then model_dump runs, then
// `orjson` is looked up afresh for the option, since model_dump may rebind it.
Ref serialise(const Invocation& in, PyObject* record) {
  Ref orjson = in.lookup("orjson"_name);
  Ref dumps = getattr(orjson.get(), "dumps"_name);
  Ref dumped = call_method(record, "model_dump"_name);
  Ref orjson_again = in.lookup("orjson"_name);
  Ref indent = getattr(orjson_again.get(), "OPT_INDENT_2"_name);
  return call(dumps.get(), {dumped.get()}, {{"option"_name, indent.get()}});
}

Ref save_body(const Args<save_params>& args) {
  const Invocation& in = args.invocation();
  PyObject* simulation_type = args.get<"simulation_type">();
  PyObject* component_name = args.get<"component_name">();
  Ref simulation_id = compute_identity_of_call(args);
  check_path_pieces(simulation_type, component_name, nullptr);
  Ref path_of = in.lookup("get_simulation_file_path"_name);
  Ref file_path = call(path_of.get(), {simulation_type, component_name, simulation_id.get()});

  Ref record_class = in.lookup("StoredSimulationResult"_name);
  Ref get_pdk_name = in.lookup("get_pdk_name"_name);
  Ref pdk_name = call(get_pdk_name.get());
  Ref date = current_time_text(in);
  Ref version = version_text(in);
  Ref seconds = new_float(PyFloat_AsDouble(args.get<"execution_time_seconds">()));
  // The record's own fields by the parameters' names where they are the same.
  Ref record = with_identity_keywords(args, [&](auto... identity) {
    return call(record_class.get(), {},
                {identity...,
                 {"simulation_id"_name, simulation_id.get()},
                 {"pdk_name"_name, pdk_name.get()},
                 args.keyword<"pdk_version">(),
                 {"simulation_date"_name, date.get()},
                 {"tessaline_version"_name, version.get()},
                 args.keyword<"result">(),
                 args.keyword<"wavelengths">(),
                 {"execution_time_seconds"_name, seconds.get()},
                 args.keyword<"status">(),
                 args.keyword<"error_message">()});
  });
  Ref data = serialise(in, record.get());
  place_for(in, file_path.get()).publish(data.get());
  log_debug(in, "Saved simulation result: ", file_path.get());
  return record;
}

// The record a result file's `bytes` hold: orjson.loads, then
// StoredSimulationResult.model_validate.
Ref record_from_bytes(const Invocation& in, PyObject* bytes) {
  Ref orjson = in.lookup("orjson"_name);
  Ref loads = getattr(orjson.get(), "loads"_name);
  Ref data = call(loads.get(), {bytes});
  Ref record_class = in.lookup("StoredSimulationResult"_name);
  return call_method(record_class.get(), "model_validate"_name, {data.get()});
}

Ref load_body(const Args<load_params>& args) {
  const Invocation& in = args.invocation();
  Ref find = in.lookup("_find_simulation_file"_name);
  Ref file_path = call(find.get(), {args.get<"simulation_id">()});
  if (file_path.get() == Py_None) return none_ref();
  return load_record_file(in, file_path.get(), args.get<"simulation_id">());
}

}  // namespace

Ref load_record_file(const Invocation& in, PyObject* file_path, PyObject* simulation_id) {
  Ref bytes = place_for(in, file_path).read_if_present();
  if (!bytes) {
    log_warning(in, "Simulation file not found: ", file_path);
    return none_ref();
  }
  return record_for_id(in, bytes.get(), file_path, simulation_id);
}

// A cache hit must be this simulation's result: a record under another ID
// would hand the caller another simulation's data. None makes the caller
// compute the result again, and its save replaces the file.
Ref record_for_id(const Invocation& in, PyObject* bytes, PyObject* file_path, PyObject* simulation_id) {
  Ref record = record_from_bytes(in, bytes);
  if (answers_for(record.get(), simulation_id)) return record;
  log_warning(in, kAnotherResultWarning, file_path);
  return none_ref();
}

bool answers_for(PyObject* record, PyObject* simulation_id) {
  Ref own_id = getattr(record, "simulation_id"_name);
  if (!PyUnicode_Check(own_id.get()) || !PyUnicode_Check(simulation_id)) return false;
  const int order = PyUnicode_Compare(own_id.get(), simulation_id);
  if (order == -1 && PyErr_Occurred()) throw_python_error();
  return order == 0;
}

const FunctionSpec save_simulation_result =
    define_function<save_params, save_body>("save_simulation_result", nullptr, "StoredSimulationResult",
                                            "Save a simulation result to file.\n"
                                            "\n"
                                            "Args:\n" TSL_IDENTITY_FIELDS_ARGS
                                            "    result: The serialised simulation result.\n"
                                            "    wavelengths: Wavelengths the component was simulated at.\n"
                                            "    execution_time_seconds: How long the simulation ran, in seconds.\n"
                                            "    status: \"success\" or \"error\".\n"
                                            "    error_message: What went wrong, for a status of \"error\".\n"
                                            "    pdk_version: Version of the process design kit.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The stored simulation result with computed ID.");

const FunctionSpec load_simulation_result =
    define_function<load_params, load_body>("load_simulation_result", nullptr, "StoredSimulationResult | None",
                                            "Load a simulation result by its ID.\n"
                                            "\n"
                                            "Args:\n"
                                            "    simulation_id: ID of the simulation.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    StoredSimulationResult if found, None otherwise.");

}  // namespace tsl::runvault
