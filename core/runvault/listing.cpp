// The read side beyond one ID: the cache lookup by identity fields, the record
// filter, and the listing of every stored result, newest first.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/full_collection_hold.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "records.hpp"

namespace tsl::runvault {

namespace {

// The cache lookup's choice, no fast path: it changes the answer, so both
// twins ask it, on every call. Whether find_simulation_result reads the
// file a save of these inputs writes before any scan: the namespace binds
// the module's own load_simulation_result and _find_simulation_file (a
// rebound one is called instead, as late binding promises), and the pieces
// name a file directly inside a type directory.
bool reads_saved_file_first(const Invocation& in, PyObject* simulation_type, PyObject* component_name,
                            PyObject* simulation_id) {
  return PyUnicode_CheckExact(simulation_id) &&
         path_pieces_acceptable(simulation_type, component_name, simulation_id) &&
         binds_own_functions(in, {{"load_simulation_result"_name, &load_simulation_result},
                                  {"_find_simulation_file"_name, &find_simulation_file}});
}

// The bytes of the file a save of these inputs writes, with its path, when
// it is there: one read where the backend can. A check that fails proves
// nothing either way: the full lookup then answers, as loading by ID would.
struct SavedFile {
  Ref path;
  Ref bytes;
};

SavedFile read_saved_location(const Invocation& in, PyObject* simulations_dir, PyObject* simulation_type,
                              PyObject* component_name, PyObject* simulation_id) {
  try {
    Ref file_name = concat({component_name, "_"_name, simulation_id, ".json"_name});
    const Place file = place_for(in, simulations_dir).child(simulation_type).child(file_name.get());
    Ref bytes = file.read_if_present();
    if (!bytes) return {};
    return {Ref::own(file.path()), std::move(bytes)};
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
    return {};
  }
}

// While the namespace binds the module's own load and lookup, the cache
// lookup reads the file a save of these inputs writes before any scan, on
// both twins, through whichever backend the root has: that file is the
// answer, also when a scan would meet a copy with the same ID (placed by
// hand in another type directory, perhaps damaged) first. Only when it is not
// there does the full lookup run, answering as loading by ID would. A rebound
// load or lookup is called instead, as late binding promises.
Ref find_body(const Args<kIdentityKeywords>& args) {
  const Invocation& in = args.invocation();
  PyObject* simulation_type = args.get<"simulation_type">();
  PyObject* component_name = args.get<"component_name">();
  Ref simulation_id = compute_identity_of_call(args);
  if (!reads_saved_file_first(in, simulation_type, component_name, simulation_id.get())) {
    Ref load = in.lookup("load_simulation_result"_name);
    return call(load.get(), {simulation_id.get()});
  }
  Ref simulations_dir = current_simulations_dir(in);
  SavedFile saved =
      read_saved_location(in, simulations_dir.get(), simulation_type, component_name, simulation_id.get());
  if (saved.bytes) return record_for_id(in, saved.bytes.get(), saved.path.get(), simulation_id.get());
  Ref file_path = find_result_file(in, simulations_dir.get(), simulation_id.get());
  if (file_path.get() == Py_None) return none_ref();
  return load_record_file(in, file_path.get(), simulation_id.get());
}

// A given filter fails when the record's value differs from it; attributes
// are read only for given filters, and nothing after the first failure.
bool passes(PyObject* record, PyObject* attribute, PyObject* filter) {
  if (filter == Py_None) return true;
  Ref value = getattr(record, attribute);
  Ref differs = check(PyObject_RichCompare(value.get(), filter, Py_NE));
  return !is_true(differs.get());
}

constexpr Param matches_params[] = {
    {"result", "StoredSimulationResult"},
    {"component_name", "str | None", Accepts::exactly_str_or_none},
    {"factory_name", "str | None", Accepts::exactly_str_or_none},
    {"pdk_name", "str | None", Accepts::exactly_str_or_none},
    {"status", "str | None", Accepts::exactly_str_or_none},
};

// Each filter is compared with the record's attribute of the same name.
template <ParamName Name>
bool passes(PyObject* record, const Args<matches_params>& args) {
  const Keyword filter = args.keyword<Name>();
  return passes(record, filter.name, filter.value);
}

Ref matches_body(const Args<matches_params>& args) {
  PyObject* record = args.get<"result">();
  const bool match = passes<"component_name">(record, args) && passes<"factory_name">(record, args) &&
                     passes<"pdk_name">(record, args) && passes<"status">(record, args);
  return bool_ref(match);
}

using ListArgs = Args<kFilterKeywords>;

// The ID a listed file's name carries in the form every save writes it: the
// 16 lower-case hexadecimal digits between a "_" and ".json" at its end, as a
// str. Empty for a name of any other form: the listing has no ID to hold its
// record to, and shows it as it is.
Ref id_in_name(const Place& file) {
  constexpr std::string_view kSuffix = ".json";
  constexpr std::size_t kIdLength = 16;
  std::string name;
  if (!file.native().empty()) {
    name = file.native();  // the whole path: its end is the name's end
  } else {
    Ref text = getattr(file.path(), "name"_name);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();  // a name UTF-8 cannot hold carries no ID
      return {};
    }
    name.assign(utf8, static_cast<std::size_t>(size));
  }
  const std::string_view view(name);
  if (view.size() < 1 + kIdLength + kSuffix.size() || !view.ends_with(kSuffix)) return {};
  const std::string_view id = view.substr(view.size() - kSuffix.size() - kIdLength, kIdLength);
  if (view[view.size() - kSuffix.size() - kIdLength - 1] != '_') return {};
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return check(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
}

// One file of the listing: parsed, validated and filtered under a guard. A
// damaged file costs a warning, not the listing; only the Exception family is
// caught, so interrupts and exits still go through. A file whose record is
// another simulation's than its name says is skipped with a warning too,
// before any filter: it holds no result under its name, and the listing
// would show a result there that no lookup by its own ID finds. The path
// object for a warning is made only when one is needed.
template <typename PathObject>
void read_guarded(const ListArgs& args, const Place& file, const ReadPlace& read_bytes, PathObject&& path_object,
                  PyObject* results) {
  const Invocation& in = args.invocation();
  bool another_result = false;
  try {
    Ref orjson = in.lookup("orjson"_name);
    Ref loads = getattr(orjson.get(), "loads"_name);
    Ref bytes = read_bytes();
    Ref data = call(loads.get(), {bytes.get()});
    Ref record_class = in.lookup("StoredSimulationResult"_name);
    Ref record = call_method(record_class.get(), "model_validate"_name, {data.get()});
    Ref named_id = id_in_name(file);
    another_result = named_id && !answers_for(record.get(), named_id.get());
    if (!another_result) {
      Ref matches = in.lookup("_matches_filters"_name);
      Ref keep = call(matches.get(), {record.get(), args.get<"component_name">(), args.get<"factory_name">(),
                                      args.get<"pdk_name">(), args.get<"status">()});
      if (is_true(keep.get())) check_status(PyList_Append(results, record.get()));
    }
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
    log_warning(in, "Failed to parse simulation file: ", path_object().get());
    return;
  }
  if (another_result) log_warning(in, kAnotherResultWarning, path_object().get());
}

void sort_newest_first(PyObject* results) {
  Ref operator_module = import_module("operator"_name);
  Ref attrgetter = getattr(operator_module.get(), "attrgetter"_name);
  Ref by_date = call(attrgetter.get(), {"simulation_date"_name});
  Ref sort = getattr(results, "sort"_name);
  call(sort.get(), {}, {{"key"_name, by_date.get()}, {"reverse"_name, Py_True}});
}

// Each file with its read, read under the guard.
VisitRead read_into(const ListArgs& args, PyObject* results) {
  return [&args, results](Place& file, const ReadPlace& read) {
    read_guarded(args, file, read, [&] { return Ref::own(file.path()); }, results);
    return false;
  };
}

Ref list_body(const ListArgs& args) {
  const Invocation& in = args.invocation();
  // A type saving would refuse names no type directory: nothing to read.
  PyObject* simulation_type = args.get<"simulation_type">();
  if (simulation_type != Py_None && !type_name_acceptable(simulation_type)) return new_list();
  Ref simulations_dir = current_simulations_dir(in);
  const Place root = place_for(in, simulations_dir.get());
  if (!root.may_list()) return new_list();
  const FullCollectionHold hold;  // every record built stays alive until the return
  Ref results = new_list();
  const NameSuffix json{".json"_name};
  if (simulation_type != Py_None) {
    const Place type_dir = root.child(simulation_type);
    if (type_dir.may_list()) {
      std::vector<Place> files = type_dir.files_in(json);
      type_dir.backend().read_each(files, read_into(args, results.get()));
    }
  } else {
    root.read_scan(json, read_into(args, results.get()));
  }
  sort_newest_first(results.get());
  return results;
}

}  // namespace

const FunctionSpec find_simulation_result = define_function<kIdentityKeywords, find_body>(
    "find_simulation_result", nullptr, "StoredSimulationResult | None",
    "Find a cached simulation result by its identity fields.\n"
    "\n"
    "Computes the simulation ID from the identity fields and loads the\n"
    "result stored under it, if any.\n"
    "\n"
    "Args:\n" TSL_IDENTITY_FIELDS_ARGS
    "\n"
    "Returns:\n"
    "    StoredSimulationResult if this simulation is stored, None otherwise.");

const FunctionSpec matches_filters = define_function<matches_params, matches_body>(
    "_matches_filters", nullptr, "bool", "Check if a result matches the given filters.");

const FunctionSpec list_simulation_results =
    define_function<kFilterKeywords, list_body>("list_simulation_results", nullptr, "list[StoredSimulationResult]",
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
                                                "    Matching results, newest first.");

}  // namespace tsl::runvault
