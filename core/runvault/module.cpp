// tessaline.core.runvault: the module definition, its import steps and the
// table of its ten functions.
#include <Python.h>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/module.hpp"
#include "common/names.hpp"
#include "common/namespace.hpp"
#include "functions.hpp"
#include "gates.hpp"
#include "native_fs.hpp"
#include "state.hpp"

namespace tsl::runvault {

namespace per_process {
// Defined at the end of this namespace; declared here so run_import_steps can reach its module
// state.
extern ModuleLifecycle lifecycle;
}  // namespace per_process

namespace {

constexpr const char* kDoc =
    "Simulation results storage API.\n"
    "\n"
    "This module provides functions for storing, retrieving, and managing\n"
    "simulation results with full reproducibility metadata.\n";

// In the order the namespace binds them.
const FunctionSpec* const kFunctions[] = {
    &compute_simulation_id,    &get_simulation_file_path, &find_simulation_file, &save_simulation_result,
    &load_simulation_result,   &find_simulation_result,   &matches_filters,      &list_simulation_results,
    &delete_simulation_result, &clear_simulation_results,
};

// Binds `name` to whatever lazy_import returns for `args`. Since lazy_import is read from the
// module's globals, this works only after the step that binds it.
void bind_lazy(PyObject* globals, PyObject* name, Positional args) {
  Ref lazy_import = lookup_name(globals, "lazy_import"_name);
  bind(globals, name, call(lazy_import.get(), args));
}

// The order of these steps matters. lazy_import must be bound before any bind_lazy call. The
// module state must exist before remember_standard_objects writes to it.
void run_import_steps(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  bind(globals, "__doc__"_name, new_str(kDoc));
  Ref hashlib = import_module("hashlib"_name);
  Ref json = import_module("json"_name);
  bind(globals, "hashlib"_name, hashlib);
  bind(globals, "json"_name, json);
  bind_imported(globals, "datetime", {"UTC"_name, "datetime"_name});
  bind_imported(globals, "pathlib", {"Path"_name});
  Ref pathlib = import_module("pathlib"_name);
  // The state keeps the hashlib and pathlib module objects as imported here, together with whether
  // native file calls are built.
  remember_standard_objects(static_cast<State&>(module_state(per_process::lifecycle, module)).standard, hashlib.get(),
                            pathlib.get(), native_fs::available);
  bind_imported(globals, "typing", {"TYPE_CHECKING"_name, "Any"_name});
  bind_imported(globals, "tessaline.models",
                {"SimulationHyperparameters"_name, "SimulationStatus"_name, "StoredSimulationResult"_name});
  bind_imported(globals, "tessaline.core.lazy", {"lazy_import"_name});

  // Each settings getter is bound under its own name, with the module name and that same name as
  // the lazy_import arguments.
  Ref settings = new_str("tessaline.settings");
  bind_lazy(globals, "orjson"_name, {new_str("orjson").get()});
  bind_lazy(globals, "__version__"_name, {new_str("tessaline").get(), "__version__"_name});
  bind_lazy(globals, "log"_name, {new_str("tessaline.logger").get(), new_str("get_logger").get()});
  for (PyObject* name : {"get_build_dir"_name, "get_pdk_name"_name, "get_simulations_dir"_name}) {
    bind_lazy(globals, name, {settings.get(), name});
  }

  // Binds the functions in the order of kFunctions, each under the given native-function name
  // prefix.
  bind_functions(module, "tessaline.core.runvault.native_function", kFunctions);
  // doctest reads a module's __test__ dict for extra tests, and an empty dict adds none.
  bind(globals, "__test__"_name, new_dict());
}

}  // namespace

namespace per_process {
// Whether and where this module was made in this process; see module.hpp.
ModuleLifecycle lifecycle{"runvault", run_import_steps, new_state<State>};
}  // namespace per_process

}  // namespace tsl::runvault

// Multi-phase initialisation: the interpreter creates the module and then runs the lifecycle's
// import steps.
PyMODINIT_FUNC PyInit_runvault() {
  return PyModuleDef_Init(tsl::module_definition<tsl::runvault::per_process::lifecycle>());
}

// The gates' own state, for the tests (common/module.hpp, open_gates).
extern "C" Py_EXPORTED_SYMBOL PyObject* tessaline_runvault_open_gates(PyObject* module) {
  // Exported with C linkage so tests can find it by this name without the C++ namespace.
  return tsl::open_gates(tsl::runvault::per_process::lifecycle, module);
}
