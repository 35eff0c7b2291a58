// The result file layout: <simulations dir>/<simulation type>/<component>_<id>.json,
// and the lookup of a result file by its ID alone.
#include "layout.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"
#include "native_fs.hpp"
#include "path_methods.hpp"

namespace tsl::runvault {

namespace {

using std::literals::operator""sv;

bool holds_separator_or_nul(PyObject* text) { return holds_any_of(text, U"/\\\0"sv); }

bool is_dot_name(PyObject* text) {
  return PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_CompareWithASCIIString(text, ".") == 0 ||
         PyUnicode_CompareWithASCIIString(text, "..") == 0;
}

void check_file_name_piece(PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value) || !holds_separator_or_nul(value)) return;
  raise(PyExc_ValueError, "Invalid %s %R: it must not contain '/', '\\' or NUL characters", what, value);
}

// Glob pattern characters of an ID stand for themselves.
Ref escape_glob(PyObject* id) {
  Ref escaped = Ref::own(id);
  for (const auto& [from, to] : {std::pair{"[", "[[]"}, std::pair{"*", "[*]"}, std::pair{"?", "[?]"}}) {
    Ref needle = new_str(from);
    Ref replacement = new_str(to);
    escaped = check(PyUnicode_Replace(escaped.get(), needle.get(), replacement.get(), -1));
  }
  return escaped;
}

// The lookup through the path object's own methods, for any path object.
Ref find_through_path_methods(PyObject* simulations_dir, PyObject* id) {
  if (!is_true(call_method(simulations_dir, "exists"_name).get())) return none_ref();
  // No file name holds a separator or NUL: such an ID names no file.
  if (holds_separator_or_nul(id)) return none_ref();
  Ref pattern = concat({"*_"_name, escape_glob(id).get(), ".json"_name});
  Ref entries = call_method(simulations_dir, "iterdir"_name);
  Ref iterator = check(PyObject_GetIter(entries.get()));
  while (Ref type_dir = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!is_true(call_method(type_dir.get(), "is_dir"_name).get())) continue;
    Ref matches = check(PySequence_List(call_method(type_dir.get(), "glob"_name, {pattern.get()}).get()));
    if (PyList_GET_SIZE(matches.get()) != 0) return Ref::own(PyList_GET_ITEM(matches.get(), 0));
  }
  if (PyErr_Occurred()) throw_python_error();
  return none_ref();
}

// The same lookup on a local directory, call for call: names compared as
// plain text, with path objects made only for the file found (and for audit
// hooks, when one listens). The lookup stops at the first match rather than
// reading the rest of that directory.
Ref find_natively(PyObject* simulations_dir, const std::string& root, PyObject* id) {
  if (!native_fs::exists(root)) return none_ref();
  if (holds_separator_or_nul(id)) return none_ref();
  // An ID the file system cannot name is in no file name: every directory is
  // still read, as glob reads them.
  const std::optional<std::string> encoded_id = native_fs::encode_name(id);
  const std::string suffix = encoded_id ? "_" + *encoded_id + ".json" : std::string();
  Ref pattern;
  for (const std::string& type_name : native_fs::list_directory(root)) {
    const std::string type_path = native_fs::join(root, type_name);
    if (!native_fs::is_directory(type_path)) continue;
    audit_with("pathlib.Path.glob", [&] {
      if (!pattern) pattern = concat({"*_"_name, escape_glob(id).get(), ".json"_name});
      Ref type_dir = check(PyNumber_TrueDivide(simulations_dir, native_fs::decode_name(type_name).get()));
      return check(PyTuple_Pack(2, type_dir.get(), pattern.get()));
    });
    std::string match;
    native_fs::scan_directory(type_path, [&](std::string_view name) {
      if (!encoded_id || !name.ends_with(suffix)) return false;
      match = name;
      return true;
    });
    if (match.empty()) continue;
    Ref type_dir = check(PyNumber_TrueDivide(simulations_dir, native_fs::decode_name(type_name).get()));
    return check(PyNumber_TrueDivide(type_dir.get(), native_fs::decode_name(match).get()));
  }
  return none_ref();
}

void make_type_directory(PyObject* simulations_dir, PyObject* type_dir, PyObject* simulation_type) {
  if (auto root = local_path_of(simulations_dir)) {
    if (auto type_name = native_fs::encode_name(simulation_type)) {
      return native_fs::make_directories(native_fs::join(*root, *type_name));
    }
  }
  Ref mkdir = getattr(type_dir, "mkdir"_name);
  call(mkdir.get(), {}, {{"parents"_name, Py_True}, {"exist_ok"_name, Py_True}});
}

constexpr Param path_params[] = {
    {"simulation_type", "str", Accepts::exactly_str},
    {"component_name", "str", Accepts::exactly_str},
    {"simulation_id", "str", Accepts::exactly_str},
};

constexpr Param find_params[] = {
    {"simulation_id", "str", Accepts::exactly_str},
};

Ref path_body(Invocation& in) {
  const Args<path_params> args(in);
  PyObject* simulation_type = args.get<"simulation_type">();
  PyObject* component_name = args.get<"component_name">();
  PyObject* simulation_id = args.get<"simulation_id">();
  check_path_pieces(simulation_type, component_name, simulation_id);
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  Ref simulations_dir = call(get_dir.get());
  Ref type_dir = check(PyNumber_TrueDivide(simulations_dir.get(), simulation_type));
  make_type_directory(simulations_dir.get(), type_dir.get(), simulation_type);
  Ref file_name = concat({component_name, "_"_name, simulation_id, ".json"_name});
  return check(PyNumber_TrueDivide(type_dir.get(), file_name.get()));
}

Ref find_body(Invocation& in) {
  const Args<find_params> args(in);
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  Ref simulations_dir = call(get_dir.get());
  return find_result_file(simulations_dir.get(), args.get<"simulation_id">());
}

}  // namespace

bool holds_any_of(PyObject* text, std::u32string_view characters) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (characters.find(PyUnicode_READ_CHAR(text, i)) != std::u32string_view::npos) return true;
  }
  return false;
}

Ref find_result_file(PyObject* simulations_dir, PyObject* simulation_id) {
  if (auto root = local_path_of(simulations_dir)) return find_natively(simulations_dir, *root, simulation_id);
  return find_through_path_methods(simulations_dir, simulation_id);
}

bool type_name_acceptable(PyObject* simulation_type) {
  return PyUnicode_Check(simulation_type) && !is_dot_name(simulation_type) && !holds_separator_or_nul(simulation_type);
}

bool path_pieces_acceptable(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id) {
  return type_name_acceptable(simulation_type) && PyUnicode_Check(component_name) && PyUnicode_Check(simulation_id) &&
         !holds_separator_or_nul(component_name) && !holds_separator_or_nul(simulation_id);
}

void check_path_pieces(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id) {
  if (simulation_type != nullptr && PyUnicode_Check(simulation_type) && is_dot_name(simulation_type)) {
    raise(PyExc_ValueError, "Invalid simulation_type %R: it must name a directory, not '', '.' or '..'",
          simulation_type);
  }
  check_file_name_piece(simulation_type, "simulation_type");
  check_file_name_piece(component_name, "component_name");
  check_file_name_piece(simulation_id, "simulation_id");
}

const FunctionSpec get_simulation_file_path{
    "get_simulation_file_path",
    nullptr,
    path_params,
    "Path",
    "Get the file path for a simulation result.\n"
    "\n"
    "Args:\n"
    "    simulation_type: Kind of simulation; names the type directory.\n"
    "    component_name: Name of the simulated component.\n"
    "    simulation_id: ID of the simulation.\n"
    "\n"
    "Returns:\n"
    "    Path of the result file; its type directory exists afterwards.",
    path_body,
};

const FunctionSpec find_simulation_file{
    "_find_simulation_file",
    nullptr,
    find_params,
    "Path | None",
    "Find a simulation result file by its ID.\n"
    "\n"
    "Scans all simulation type directories to find the file.\n"
    "\n"
    "Args:\n"
    "    simulation_id: ID of the simulation.\n"
    "\n"
    "Returns:\n"
    "    Path of the result file if found, None otherwise.",
    find_body,
};

}  // namespace tsl::runvault
