// The exit barrier: what keeps our frames off the stack of a thread that the
// interpreter ends at exit.
//
// CPython 3.12 and 3.13 end a thread that asks for the interpreter lock once
// finalization has begun by unwinding it by force (pthread_exit); a frame of
// ours on that stack can kill the process, and a build whose C++ runtime is
// not the system's (the manylinux wheels) cannot be unwound at all. An
// `atexit` hook runs while every thread still runs normally, so there the
// barrier closes: it waits a bounded time for the calls of other threads
// already inside a module function to return, and from then on refuses every
// call from a thread other than the exiting one with SystemExit, which ends
// a thread quietly. A thread still inside after the wait parks, as CPython
// 3.14 parks such threads, instead of taking the lock back in our frames.
//
// Per process (per module library): the hook is the interpreter's, and the
// threads are the process's. A forked child starts with a fresh barrier.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "c_api.hpp"

namespace tsl {

namespace exit_barrier {

enum class Phase : int {
  unarmed,  // no module function has run yet: the hooks are not registered
  open,
  closing,  // the exit hook waits for the calls inside
  closed,   // the wait is over: threads still inside park
};

// Per process, see above.
extern std::atomic<Phase> phase;
extern thread_local int calls_on_this_thread;
// Threads with a module function of this library on their stack. Written
// only with the interpreter lock held, so plain loads and stores will do.
extern std::atomic<long> threads_inside;

// How long the exit hook waits for calls inside: the client's delivery
// deadline, and a second for the rest of the call around it.
inline constexpr std::chrono::milliseconds kExitWait{6000};

// The outermost call of a thread while the barrier is not simply open:
// arms it on the first call, refuses (throws) once it closes.
void admit_or_refuse();
inline void count_inside(long change) noexcept {
  threads_inside.store(threads_inside.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

// Parks the calling thread for good (it holds no interpreter lock).
[[noreturn]] void park();

}  // namespace exit_barrier

// Held by every call of a module function for as long as it runs. Throws
// (SystemExit pending) when the barrier refuses the call.
class BarrierPass {
 public:
  BarrierPass() : depth_(&exit_barrier::calls_on_this_thread) {
    using namespace exit_barrier;
    if (*depth_ == 0) {
      if (phase.load(std::memory_order_relaxed) != Phase::open) [[unlikely]]
        admit_or_refuse();
      count_inside(+1);
    }
    ++*depth_;
  }
  ~BarrierPass() {
    if (--*depth_ == 0) exit_barrier::count_inside(-1);
  }
  BarrierPass(const BarrierPass&) = delete;
  BarrierPass& operator=(const BarrierPass&) = delete;

 private:
  int* depth_;  // this thread's, looked up once
};

// True once the interpreter has begun to exit (the barrier's hook has run).
inline bool exit_has_begun() noexcept {
  return exit_barrier::phase.load(std::memory_order_relaxed) >= exit_barrier::Phase::closing;
}

// False while a thread the interpreter is ending unwinds with no thread
// state: a destructor that would call the C API then does nothing (what it
// would release is the dying interpreter's). Cheap until the exit begins.
inline bool may_call_interpreter() noexcept { return !exit_has_begun() || current_thread_state() != nullptr; }

// True when this thread, about to take the interpreter lock back with our
// frames on its stack, must park instead (the barrier closed on it).
bool must_park() noexcept;

// Waits, the interpreter lock released, until `done()` (asked with the lock
// held) or until `limit` has passed; true when done. Call with the lock held.
bool wait_released(std::chrono::milliseconds limit, const std::function<bool()>& done);
// The same, until `deadline` at the latest.
bool wait_released(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

}  // namespace tsl
