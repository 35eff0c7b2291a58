#include "exit_barrier.hpp"

#include <thread>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"

namespace tsl::exit_barrier {

// Per process (see the header).
std::atomic<Phase> phase{Phase::unarmed};
thread_local int calls_on_this_thread = 0;
std::atomic<long> threads_inside{0};

namespace {
// The thread that runs the exit hook; its calls are always admitted.
std::atomic<unsigned long> exiting_thread{0};

bool is_exiting_thread() noexcept { return PyThread_get_thread_ident() == exiting_thread.load(); }

PyObject* close_at_exit(PyObject*, PyObject*) {
  exiting_thread.store(PyThread_get_thread_ident());
  phase.store(Phase::closing);
  const long own = calls_on_this_thread > 0 ? 1 : 0;
  try {
    wait_released(kExitWait, [own] { return threads_inside.load() <= own; });
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
  phase.store(Phase::closed);
  Py_RETURN_NONE;
}

// In a child forked by os.fork(): only the forking thread exists, and
// nothing exits yet.
PyObject* reopen_in_child(PyObject*, PyObject*) {
  threads_inside.store(calls_on_this_thread > 0 ? 1 : 0);
  exiting_thread.store(0);
  phase.store(Phase::open);
  Py_RETURN_NONE;
}

PyMethodDef close_definition = {"_tessaline_exit_barrier", close_at_exit, METH_NOARGS, nullptr};
PyMethodDef reopen_definition = {"_tessaline_exit_barrier_after_fork", reopen_in_child, METH_NOARGS, nullptr};

// The hooks are functions of no module and bound nowhere: only the
// interpreter's exit and fork machinery hold them.
void arm() {
  Ref close = check(PyCFunction_New(&close_definition, nullptr));
  Ref atexit = import_module("atexit"_name);
  call_method(atexit.get(), "register"_name, {close.get()});
  Ref os = import_module("os"_name);
  Ref at_fork = Ref::steal(PyObject_GetAttr(os.get(), "register_at_fork"_name));
  if (!at_fork) {
    if (!pending_error_is(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();  // no fork on this platform
    return;
  }
  Ref reopen = check(PyCFunction_New(&reopen_definition, nullptr));
  call(at_fork.get(), {}, {{"after_in_child"_name, reopen.get()}});
}

}  // namespace

void admit_or_refuse() {
  switch (phase.load()) {
    case Phase::unarmed:
      arm();
      phase.store(Phase::open);
      break;
    case Phase::open: break;
    case Phase::closing:
    case Phase::closed:
      if (!is_exiting_thread()) {
        raise(PyExc_SystemExit,
              "the interpreter is exiting: tessaline refuses calls from threads other than the exiting one");
      }
      break;
  }
}

void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tsl::exit_barrier

namespace tsl {

bool must_park() noexcept {
  return exit_barrier::phase.load() == exit_barrier::Phase::closed && !exit_barrier::is_exiting_thread();
}

bool wait_released(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return wait_released(std::chrono::steady_clock::now() + limit, done);
}

bool wait_released(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  return true;
}

}  // namespace tsl
