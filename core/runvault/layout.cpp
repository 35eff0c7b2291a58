// The result file layout: <simulations dir>/<simulation type>/<component>_<id>.json,
// and the lookup of a result file by its ID alone.
#include "layout.hpp"

#include <optional>
#include <string_view>

#include "backend.hpp"
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"

namespace tsl::runvault {

namespace {

using std::literals::operator""sv;

// True when '/', '\\' or NUL occurs anywhere in the str; an empty str gives false.
bool holds_separator_or_nul(PyObject* text) { return holds_any_of(text, U"/\\\0"sv); }

// True for "", "." and "..", which as one path piece would name the simulations dir itself or its
// parent, not a type directory.
bool is_dot_name(PyObject* text) {
  return PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_CompareWithASCIIString(text, ".") == 0 ||
         PyUnicode_CompareWithASCIIString(text, "..") == 0;
}

// Null and non-str values pass through untouched, leaving their rejection to other checks; only a
// str holding a separator or NUL raises ValueError.
void check_file_name_piece(PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value) || !holds_separator_or_nul(value)) return;
  raise(PyExc_ValueError, "Invalid %s %R: it must not contain '/', '\\' or NUL characters", what, value);
}

// Positional order of get_simulation_file_path (type, component, ID), which differs from identity
// order.
constexpr Param path_params[] = {
    {"simulation_type", "str", Accepts::exactly_str},
    {"component_name", "str", Accepts::exactly_str},
    {"simulation_id", "str", Accepts::exactly_str},
};

constexpr Param find_params[] = {
    {"simulation_id", "str", Accepts::exactly_str},
};

Ref path_body(const Args<path_params>& args) {
  const Invocation& in = args.invocation();
  PyObject* simulation_type = args.get<"simulation_type">();
  PyObject* component_name = args.get<"component_name">();
  PyObject* simulation_id = args.get<"simulation_id">();
  // Runs before any directory is made, so a rejected piece leaves nothing behind on the store.
  check_path_pieces(simulation_type, component_name, simulation_id);
  // Asked afresh on each call through the namespace's get_simulations_dir, so rebinding that name
  // redirects later paths.
  Ref simulations_dir = current_simulations_dir(in);
  const Place type_dir = place_for(in, simulations_dir.get()).child(simulation_type);
  // Made even though only a path is returned, as the docstring promises; the path under it may
  // still not exist.
  type_dir.make_directories();
  // For example, component "ring" and ID "0123abcd0123abcd" give "ring_0123abcd0123abcd.json".
  Ref file_name = concat({component_name, "_"_name, simulation_id, ".json"_name});
  // Joined with the path object's own "/" operator, so the result has the path type of the place's
  // directory.
  return check(PyNumber_TrueDivide(type_dir.path(), file_name.get()));
}

Ref find_body(const Args<find_params>& args) {
  const Invocation& in = args.invocation();
  Ref simulations_dir = current_simulations_dir(in);
  return find_result_file(in, simulations_dir.get(), args.get<"simulation_id">());
}

}  // namespace

// Looked up by name on every call, so a replacement of get_simulations_dir in the namespace takes
// effect at once.
Ref current_simulations_dir(const Invocation& in) {
  Ref get_dir = in.lookup("get_simulations_dir"_name);
  return call(get_dir.get());
}

// Reads each code point of the str and compares it with a UTF-32 set; it stops at the first match
// and returns false for an empty str.
bool holds_any_of(PyObject* text, std::u32string_view characters) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (characters.find(PyUnicode_READ_CHAR(text, i)) != std::u32string_view::npos) return true;
  }
  return false;
}

// The first "<anything>_<id>.json" in the type directories, in listing order.
std::optional<Place> find_result_place(const Invocation& in, PyObject* simulations_dir, PyObject* simulation_id) {
  const Place root = place_for(in, simulations_dir);
  // A root that may not be listed yields "not found" rather than an error.
  if (!root.may_list()) return std::nullopt;
  // No file name holds a separator or NUL: such an ID names no file.
  if (holds_separator_or_nul(simulation_id)) return std::nullopt;
  // Only the suffix is matched, so any component prefix fits; ID "abc" matches "ring_abc.json" and
  // "my_ring_abc.json" alike.
  Ref suffix = concat({"_"_name, simulation_id, ".json"_name});
  return root.first_in_type_directories(NameSuffix{suffix.get()});
}

Ref find_result_file(const Invocation& in, PyObject* simulations_dir, PyObject* simulation_id) {
  std::optional<Place> found = find_result_place(in, simulations_dir, simulation_id);
  // None when nothing matched; otherwise a new reference to the found place's path.
  return found ? Ref::own(found->path()) : none_ref();
}

// Same rules as check_path_pieces applies to the type, given as a yes/no answer that raises
// nothing; str subclasses pass.
bool type_name_acceptable(PyObject* simulation_type) {
  return PyUnicode_Check(simulation_type) && !is_dot_name(simulation_type) && !holds_separator_or_nul(simulation_type);
}

// True only when all three are str and free of separators and NUL, and the type is also not a dot
// name.
bool path_pieces_acceptable(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id) {
  return type_name_acceptable(simulation_type) && PyUnicode_Check(component_name) && PyUnicode_Check(simulation_id) &&
         !holds_separator_or_nul(component_name) && !holds_separator_or_nul(simulation_id);
}

void check_path_pieces(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id) {
  // Checked before the separator test, so "", "." and ".." get their own message; null and non-str
  // values skip it.
  if (simulation_type != nullptr && PyUnicode_Check(simulation_type) && is_dot_name(simulation_type)) {
    raise(PyExc_ValueError, "Invalid simulation_type %R: it must name a directory, not '', '.' or '..'",
          simulation_type);
  }
  check_file_name_piece(simulation_type, "simulation_type");
  check_file_name_piece(component_name, "component_name");
  check_file_name_piece(simulation_id, "simulation_id");
}

const FunctionSpec get_simulation_file_path =
    define_function<path_params, path_body>("get_simulation_file_path", nullptr, "Path",
                                            "Get the file path for a simulation result.\n"
                                            "\n"
                                            "Args:\n"
                                            "    simulation_type: Kind of simulation; names the type directory.\n"
                                            "    component_name: Name of the simulated component.\n"
                                            "    simulation_id: ID of the simulation.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    Path of the result file; its type directory exists afterwards.");

// Registered as _find_simulation_file; the gates compare the namespace's binding of that name with
// this spec.
const FunctionSpec find_simulation_file =
    define_function<find_params, find_body>("_find_simulation_file", nullptr, "Path | None",
                                            "Find a simulation result file by its ID.\n"
                                            "\n"
                                            "Scans all simulation type directories to find the file.\n"
                                            "\n"
                                            "Args:\n"
                                            "    simulation_id: ID of the simulation.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    Path of the result file if found, None otherwise.");

}  // namespace tsl::runvault
