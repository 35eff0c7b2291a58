// The read side beyond one ID: the cache lookup by identity fields, the record
// filter, and the listing of every stored result, newest first.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/full_collection_hold.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "native_fs.hpp"
#include "path_methods.hpp"
#include "records.hpp"

namespace tsl::runvault {

namespace {

// On a root that is no local file system (an object store) the saved
// location is looked for with the lookup's own glob, in its type directory
// only. An object store's file system answers a
// glob from its cached listing of the directory, and the read that follows
// takes the object's size from that same listing: a warm hit is one GET, and
// a miss leaves behind the listing the full lookup then reuses. Asking for
// the object itself (exists(), or reading it blind) costs a HEAD on every hit,
// or an extra request on every miss.
Ref probe_type_directory_listing(PyObject* simulations_dir, PyObject* simulation_type, PyObject* file_name,
                                 PyObject* simulation_id) {
  if (holds_any_of(simulation_id, U"*?[")) return {};
  Ref type_dir = check(PyNumber_TrueDivide(simulations_dir, simulation_type));
  Ref pattern = concat({"*_"_name, simulation_id, ".json"_name});
  Ref matches = call_method(type_dir.get(), "glob"_name, {pattern.get()});
  Ref saved;
  for_each(matches.get(), [&](PyObject* match) {
    if (saved) return;
    Ref name = getattr(match, "name"_name);
    if (PyUnicode_Check(name.get()) && PyUnicode_Compare(name.get(), file_name) == 0) saved = Ref::own(match);
  });
  return saved;
}

// Where a save of these inputs puts its file. A name a save would refuse
// skips the probe: it never looks outside the store.
Ref probe_saved_location(PyObject* simulations_dir, PyObject* simulation_type, PyObject* component_name,
                         PyObject* simulation_id) {
  Ref file_name = concat({component_name, "_"_name, simulation_id, ".json"_name});
  if (auto root = local_path_of(simulations_dir)) {
    auto type_name = native_fs::encode_name(simulation_type);
    auto encoded_file_name = native_fs::encode_name(file_name.get());
    if (!type_name || !encoded_file_name) return {};
    if (!native_fs::exists(native_fs::join(native_fs::join(*root, *type_name), *encoded_file_name))) return {};
    Ref type_dir = check(PyNumber_TrueDivide(simulations_dir, simulation_type));
    return check(PyNumber_TrueDivide(type_dir.get(), file_name.get()));
  }
  if (!renames_locally(simulations_dir)) {
    return probe_type_directory_listing(simulations_dir, simulation_type, file_name.get(), simulation_id);
  }
  // Any other local path: the twin of the native probe above.
  Ref type_dir = check(PyNumber_TrueDivide(simulations_dir, simulation_type));
  Ref file_path = check(PyNumber_TrueDivide(type_dir.get(), file_name.get()));
  if (!is_true(call_method(file_path.get(), "exists"_name).get())) return {};
  return file_path;
}

// While the namespace holds the module's own load and lookup, a cache hit
// needs no scan: the file a save of these inputs writes is a correct answer
// (it matches the lookup's pattern, and which of several matches a scan meets
// first is file-system order anyway). Without it, the full lookup runs, so
// files placed elsewhere by hand are still found.
Ref find_body(Invocation& in) {
  const Args<kIdentityKeywords> args(in);
  PyObject* simulation_type = args.get<"simulation_type">();
  PyObject* component_name = args.get<"component_name">();
  Ref simulation_id = compute_identity_of_call(args);
  Ref load = in.lookup("load_simulation_result"_name);
  Ref lookup = in.find("_find_simulation_file"_name);
  const bool own_load = is_function_of(load.get(), load_simulation_result) && lookup &&
                        is_function_of(lookup.get(), find_simulation_file);
  if (!own_load || !PyUnicode_CheckExact(simulation_id.get()) ||
      !path_pieces_acceptable(simulation_type, component_name, simulation_id.get())) {
    return call(load.get(), {simulation_id.get()});
  }
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  Ref simulations_dir = call(get_dir.get());
  Ref file_path = probe_saved_location(simulations_dir.get(), simulation_type, component_name, simulation_id.get());
  if (!file_path) file_path = find_result_file(simulations_dir.get(), simulation_id.get());
  if (file_path.get() == Py_None) return none_ref();
  return load_record_file(in, file_path.get());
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

Ref matches_body(Invocation& in) {
  const Args<matches_params> args(in);
  PyObject* record = args.get<"result">();
  const bool match = passes<"component_name">(record, args) && passes<"factory_name">(record, args) &&
                     passes<"pdk_name">(record, args) && passes<"status">(record, args);
  return bool_ref(match);
}

using ListArgs = Args<kFilterKeywords>;

// One file of the listing: parsed, validated and filtered under a guard. A
// damaged file costs a warning, not the listing; only the Exception family is
// caught, so interrupts and exits still go through. The path object for the
// warning is made only when one is needed.
template <typename ReadBytes, typename PathObject>
void read_guarded(const ListArgs& args, ReadBytes&& read_bytes, PathObject&& path_object, PyObject* results) {
  const Invocation& in = args.invocation();
  try {
    Ref orjson = in.lookup("orjson"_name);
    Ref loads = getattr(orjson.get(), "loads"_name);
    Ref bytes = read_bytes();
    Ref data = call(loads.get(), {bytes.get()});
    Ref record_class = in.lookup("StoredSimulationResult"_name);
    Ref record = call_method(record_class.get(), "model_validate"_name, {data.get()});
    Ref matches = in.lookup("_matches_filters"_name);
    Ref keep = call(matches.get(), {record.get(), args.get<"component_name">(), args.get<"factory_name">(),
                                    args.get<"pdk_name">(), args.get<"status">()});
    if (is_true(keep.get())) check_status(PyList_Append(results, record.get()));
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
    log_warning(in, "Failed to parse simulation file: ", path_object().get());
  }
}

void sort_newest_first(PyObject* results) {
  Ref operator_module = import_module("operator"_name);
  Ref attrgetter = getattr(operator_module.get(), "attrgetter"_name);
  Ref by_date = call(attrgetter.get(), {"simulation_date"_name});
  Ref sort = getattr(results, "sort"_name);
  call(sort.get(), {}, {{"key"_name, by_date.get()}, {"reverse"_name, Py_True}});
}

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

// The listing through the path object's own methods, for any path object.
void list_through_path_methods(const ListArgs& args, PyObject* simulations_dir, PyObject* results) {
  Ref type_dirs = type_directories(simulations_dir, args.get<"simulation_type">());
  PyObject* pattern = "*.json"_name;
  for_each(type_dirs.get(), [&](PyObject* type_dir) {
    if (!is_true(call_method(type_dir, "exists"_name).get())) return;
    Ref files = call_method(type_dir, "glob"_name, {pattern});
    for_each(files.get(), [&](PyObject* file_path) {
      read_guarded(
          args, [&] { return call_method(file_path, "read_bytes"_name); }, [&] { return Ref::own(file_path); },
          results);
    });
  });
}

struct LocalTypeDirectory {
  std::string path;
  Ref path_object;
  bool known_directory;  // found by the listing of the root, so no further test
};

// The type directories of a local root, as iterdir() and is_dir() find them.
std::vector<LocalTypeDirectory> local_type_directories(PyObject* simulations_dir, const std::string& root,
                                                       PyObject* simulation_type) {
  std::vector<LocalTypeDirectory> type_dirs;
  if (simulation_type != Py_None) {
    // A type the file system cannot name has no directory, as Path.exists() says.
    auto type_name = native_fs::encode_name(simulation_type);
    if (!type_name) return type_dirs;
    type_dirs.push_back(
        {native_fs::join(root, *type_name), check(PyNumber_TrueDivide(simulations_dir, simulation_type)), false});
    return type_dirs;
  }
  for (const std::string& name : native_fs::list_directory(root)) {
    std::string path = native_fs::join(root, name);
    if (!native_fs::is_directory(path)) continue;
    type_dirs.push_back(
        {std::move(path), check(PyNumber_TrueDivide(simulations_dir, native_fs::decode_name(name).get())), true});
  }
  return type_dirs;
}

// The same listing on a local directory, call for call: names read and
// matched directly, files read without path objects; a path object is made
// only for a warning.
void list_natively(const ListArgs& args, PyObject* simulations_dir, const std::string& root, PyObject* results) {
  for (const LocalTypeDirectory& type_dir :
       local_type_directories(simulations_dir, root, args.get<"simulation_type">())) {
    bool directory = type_dir.known_directory;
    if (!directory) {
      const native_fs::Kind kind = native_fs::kind_of(type_dir.path);
      if (kind == native_fs::Kind::missing) continue;
      directory = kind == native_fs::Kind::directory;
    }
    audit_with("pathlib.Path.glob",
               [&] { return check(PyTuple_Pack(2, type_dir.path_object.get(), "*.json"_name.text())); });
    if (!directory) continue;  // glob() finds nothing in what is not a directory
    std::vector<std::string> names;
    if (!native_fs::scan_directory(type_dir.path, [&](std::string_view name) {
          if (name.ends_with(".json")) names.emplace_back(name);
          return false;
        })) {
      names.clear();
    }
    for (const std::string& name : names) {
      const std::string file = native_fs::join(type_dir.path, name);
      read_guarded(
          args, [&] { return native_fs::read_file(file); },
          [&] { return check(PyNumber_TrueDivide(type_dir.path_object.get(), native_fs::decode_name(name).get())); },
          results);
    }
  }
}

Ref list_body(Invocation& in) {
  const ListArgs args(in);
  // A type saving would refuse names no type directory: nothing to read.
  PyObject* simulation_type = args.get<"simulation_type">();
  if (simulation_type != Py_None && !type_name_acceptable(simulation_type)) return new_list();
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  Ref simulations_dir = call(get_dir.get());
  const std::optional<std::string> root = local_path_of(simulations_dir.get());
  const bool present =
      root ? native_fs::exists(*root) : is_true(call_method(simulations_dir.get(), "exists"_name).get());
  if (!present) return new_list();
  const FullCollectionHold hold;  // every record built stays alive until the return
  Ref results = new_list();
  if (root) {
    list_natively(args, simulations_dir.get(), *root, results.get());
  } else {
    list_through_path_methods(args, simulations_dir.get(), results.get());
  }
  sort_newest_first(results.get());
  return results;
}

}  // namespace

const FunctionSpec find_simulation_result{
    "find_simulation_result",
    nullptr,
    kIdentityKeywords,
    "StoredSimulationResult | None",
    "Find a cached simulation result by its identity fields.\n"
    "\n"
    "Computes the simulation ID from the identity fields and loads the\n"
    "result stored under it, if any.\n"
    "\n"
    "Args:\n" TSL_IDENTITY_FIELDS_ARGS
    "\n"
    "Returns:\n"
    "    StoredSimulationResult if this simulation is stored, None otherwise.",
    find_body,
};

const FunctionSpec matches_filters{
    "_matches_filters", nullptr, matches_params, "bool", "Check if a result matches the given filters.", matches_body,
};

const FunctionSpec list_simulation_results{
    "list_simulation_results",
    nullptr,
    kFilterKeywords,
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
