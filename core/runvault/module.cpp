// tessaline.core.runvault: the module definition, its import steps and the
// table of its ten functions.
#include <Python.h>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/module.hpp"
#include "common/namespace.hpp"
#include "common/names.hpp"
#include "functions.hpp"

namespace tsl::runvault {

namespace {

constexpr const char* kDoc =
    "Simulation results storage API.\n"
    "\n"
    "This module provides functions for storing, retrieving, and managing\n"
    "simulation results with full reproducibility metadata.\n";

// In the order the namespace binds them.
const FunctionSpec* const kFunctions[] = {
    &compute_simulation_id,  &get_simulation_file_path, &find_simulation_file,    &save_simulation_result,
    &load_simulation_result, &find_simulation_result,   &matches_filters,         &list_simulation_results,
    &delete_simulation_result, &clear_simulation_results,
};

void bind(PyObject* globals, PyObject* name, const Ref& value) { set_item(globals, name, value.get()); }

void bind_from(PyObject* globals, const char* module, std::initializer_list<PyObject*> names) {
  for (PyObject* name : names) bind(globals, name, import_from(module, name));
}

void bind_lazy(PyObject* globals, PyObject* name, Positional args) {
  Ref lazy_import = lookup_name(globals, "lazy_import"_name);
  bind(globals, name, call(lazy_import.get(), args));
}

void run_import_steps(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  bind(globals, "__doc__"_name, new_str(kDoc));
  bind(globals, "hashlib"_name, import_module("hashlib"));
  bind(globals, "json"_name, import_module("json"));
  bind_from(globals, "datetime", {"UTC"_name, "datetime"_name});
  bind_from(globals, "pathlib", {"Path"_name});
  bind_from(globals, "typing", {"TYPE_CHECKING"_name, "Any"_name});
  bind_from(globals, "tessaline.models",
            {"SimulationHyperparameters"_name, "SimulationStatus"_name, "StoredSimulationResult"_name});
  bind_from(globals, "tessaline.core.lazy", {"lazy_import"_name});

  Ref settings = new_str("tessaline.settings");
  bind_lazy(globals, "orjson"_name, {new_str("orjson").get()});
  bind_lazy(globals, "__version__"_name, {new_str("tessaline").get(), "__version__"_name});
  bind_lazy(globals, "log"_name, {new_str("tessaline.logger").get(), new_str("get_logger").get()});
  for (PyObject* name : {"get_build_dir"_name, "get_pdk_name"_name, "get_simulations_dir"_name}) {
    bind_lazy(globals, name, {settings.get(), name});
  }

  ready_function_type(module, "tessaline.core.runvault.native_function");
  Ref module_name = getattr(module, "__name__"_name);
  for (const FunctionSpec* spec : kFunctions) {
    bind(globals, intern(spec->name), make_function(*spec, globals, module_name.get()));
  }
  bind(globals, "__test__"_name, new_dict());
}

ModuleLifecycle lifecycle{"runvault", run_import_steps};

PyObject* create(PyObject* spec, PyModuleDef*) { return create_module(lifecycle, spec); }
int exec(PyObject* module) { return exec_module(lifecycle, module); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    // The create step itself refuses every interpreter but the first, with a
    // message that says so; the import system must let it get that far.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// m_doc stays null: the import system would reset __doc__ on every re-import.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "runvault", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace tsl::runvault

PyMODINIT_FUNC PyInit_runvault() { return PyModuleDef_Init(&tsl::runvault::definition); }
