// Starting and stopping the client, and the periodic flush: a chain of
// one-shot daemon timers, each of which flushes once and, while tracking is
// on, arms the next. No thread ever loops or sleeps on its own.
#include <chrono>

#include "common/error.hpp"
#include "common/exit_barrier.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "deadline.hpp"
#include "functions.hpp"
#include "state.hpp"

namespace tsl::errwatch {

namespace {

Ref call_module_function(const Invocation& in, const Name& name) {
  Ref function = in.lookup(name);
  return call(function.get());
}

Ref init_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  // Refusals are reported before anything changes: a warnings filter that
  // turns them into errors leaves the client exactly as it was.
  IntakeOverrides overrides = read_intake_overrides(in);
  Ref version = import_from("tessaline", "__version__"_name);
  in.assign("_version"_name, version.get());
  Ref environment = call_module_function(in, "_resolve_environment"_name);
  in.assign("_env"_name, environment.get());
  apply_intake_overrides(in, overrides);
  in.assign("_enabled"_name, Py_True);
  call_module_function(in, "_start_periodic_flush"_name);
  return none_ref();
}

// A batch that another thread's flush (a tick, a full buffer) has taken is
// waited for before shutdown() returns, so a program that exits right after
// it loses nothing it handed over. The last flush goes first and the wait
// ends one delivery deadline after shutdown() began: the two requests are
// under way together, and an intake that never answers holds shutdown() for
// one deadline, not two. The calling thread's own flush, if shutdown() runs
// inside one, is not waited for.
Ref shutdown_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
  in.assign("_enabled"_name, Py_False);
  call_module_function(in, "_stop_periodic_flush"_name);
  call_module_function(in, "_flush"_name);
  const State& state = state_of(in);
  wait_released(deadline, [&state] { return !state.flush_under_way_elsewhere(); });
  return none_ref();
}

// Runs in the timer's thread. A tick that read _enabled as true just before
// shutdown re-arms one more timer; that timer finds tracking off and ends.
// Once the interpreter exits, no tick re-arms: it could start no thread, and
// its timer would never fire.
Ref tick_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  call_module_function(in, "_flush"_name);
  Ref enabled = in.lookup("_enabled"_name);
  if (is_true(enabled.get()) && !exit_has_begun()) call_module_function(in, "_start_periodic_flush"_name);
  return none_ref();
}

const FunctionSpec tick =
    define_function<kNoParams, tick_body>("_tick", "_start_periodic_flush.<locals>._tick", "None", nullptr);

Ref start_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  Ref module_name = in.lookup("__name__"_name);
  Ref tick_function = make_function(tick, in.module_state(), in.globals(), module_name.get());
  Ref threading = in.lookup("threading"_name);
  Ref timer_class = getattr(threading.get(), "Timer"_name);
  Ref interval = in.lookup("FLUSH_INTERVAL_S"_name);
  Ref timer = call(timer_class.get(), {interval.get(), tick_function.get()});
  in.assign("_flush_timer"_name, timer.get());
  setattr(timer.get(), "daemon"_name, Py_True);
  call_method(timer.get(), "start"_name);
  return none_ref();
}

Ref stop_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  Ref timer = in.lookup("_flush_timer"_name);
  if (timer.get() == Py_None) return none_ref();
  call_method(timer.get(), "cancel"_name);
  in.assign("_flush_timer"_name, Py_None);
  return none_ref();
}

}  // namespace

const FunctionSpec init =
    define_function<kNoParams, init_body>("init", nullptr, "None",
                                          "Initialize error tracking with the Datadog logs intake.\n"
                                          "\n"
                                          "Resolves the environment from settings, reads the extension version,\n"
                                          "and starts a periodic flush timer.");

const FunctionSpec shutdown = define_function<kNoParams, shutdown_body>(
    "shutdown", nullptr, "None", "Shut down error tracking with the Datadog logs intake, flushing remaining events.");

const FunctionSpec start_periodic_flush = define_function<kNoParams, start_body>(
    "_start_periodic_flush", nullptr, "None", "Start a repeating timer that flushes the buffer periodically.");

const FunctionSpec stop_periodic_flush =
    define_function<kNoParams, stop_body>("_stop_periodic_flush", nullptr, "None", "Stop the periodic flush timer.");

}  // namespace tsl::errwatch
