// tessaline.core.errwatch: the module definition, its import steps (imports,
// constants, state) and the table of its eleven functions.
#include <Python.h>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/module.hpp"
#include "common/names.hpp"
#include "common/namespace.hpp"
#include "deadline.hpp"
#include "functions.hpp"
#include "gates.hpp"
#include "state.hpp"

namespace tsl::errwatch {

namespace per_process {
extern ModuleLifecycle lifecycle;
}  // namespace per_process

namespace {

constexpr const char* kDoc =
    "Error tracking through structured logs.\n"
    "\n"
    "Errors and warnings become structured log entries, sent in batches\n"
    "straight to the Datadog HTTP logs intake with a public client token;\n"
    "no agent required.\n";

// The public client token of the intake. It travels only in the request URL;
// the host settings may replace it (see init).
constexpr const char* kClientToken = "pub5c1e0f3a9d2b47e68a0c4f1b7e93d2a6";
constexpr const char* kIntakeUrl = "https://http-intake.logs.datadoghq.com/api/v2/logs";

// In the order the namespace binds them.
const FunctionSpec* const kFunctions[] = {
    &init,   &shutdown, &track_error, &track_warning,        &resolve_environment, &normalize_error,
    &now_ms, &enqueue,  &flush,       &start_periodic_flush, &stop_periodic_flush,
};

Ref new_int(long value) { return check(PyLong_FromLong(value)); }

void run_import_steps(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  bind(globals, "__doc__"_name, new_str(kDoc));
  for (const char* name : {"platform", "socket", "sys", "threading", "traceback"}) {
    Ref text = intern(name);
    bind(globals, text.get(), import_module(text.get()));
  }
  bind_imported(globals, "typing", {"Any"_name});
  Ref httpx = import_module("httpx"_name);
  bind(globals, "httpx"_name, httpx);
  State& state = static_cast<State&>(module_state(per_process::lifecycle, module));
  remember_standard_httpx(state, httpx.get());

  bind(globals, "CLIENT_TOKEN"_name, new_str(kClientToken));
  bind(globals, "INTAKE_URL"_name, new_str(kIntakeUrl));
  bind(globals, "SERVICE"_name, new_str("tessaline-server"));
  bind(globals, "SOURCE"_name, new_str("python"));
  bind(globals, "FLUSH_INTERVAL_S"_name, new_int(10));
  bind(globals, "MAX_BUFFER_SIZE"_name, new_int(50));
  bind(globals, "MAX_PAYLOAD_ITEMS"_name, new_int(50));

  bind(globals, "_enabled"_name, bool_ref(false));
  bind(globals, "_env"_name, new_str("unknown"));
  bind(globals, "_version"_name, new_str(""));
  bind(globals, "_buffer"_name, new_list());
  Ref threading = lookup_name(globals, "threading"_name);
  Ref lock_class = getattr(threading.get(), "Lock"_name);
  bind(globals, "_buffer_lock"_name, call(lock_class.get()));
  bind(globals, "_flush_timer"_name, none_ref());

  bind_functions(module, "tessaline.core.errwatch.native_function", kFunctions);
  make_deadline_helpers(state, module);
}

}  // namespace

namespace per_process {
// Whether and where this module was made in this process; see module.hpp.
ModuleLifecycle lifecycle{"errwatch", run_import_steps, new_state<State>};
}  // namespace per_process

}  // namespace tsl::errwatch

PyMODINIT_FUNC PyInit_errwatch() {
  return PyModuleDef_Init(tsl::module_definition<tsl::errwatch::per_process::lifecycle>());
}

// The gates' own state, for the tests (common/module.hpp, open_gates).
extern "C" Py_EXPORTED_SYMBOL PyObject* tessaline_errwatch_open_gates(PyObject* module) {
  return tsl::open_gates(tsl::errwatch::per_process::lifecycle, module);
}
