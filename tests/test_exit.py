"""Threads inside the store or the client when the interpreter exits.

CPython 3.12 and 3.13 end a daemon thread that asks for the interpreter lock
back once finalization has begun, by unwinding its stack by force; 3.14 and
later park it. Each scenario below is a fresh process whose threads are
inside a module function, or about to enter one, when its main thread
returns: it must exit as it would without the modules, with a zero status
and nothing on standard error that says otherwise.

The processes of the table run concurrently, a few per core at a time, from
when the first case asks for the results. Each scenario runs
TESSALINE_EXIT_REPEATS times (2 by default; 10 for a closer look).
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest

from tests.support.intake import Intake
from tests.support.suite import SANITIZED

REPEATS = int(os.environ.get("TESSALINE_EXIT_REPEATS", "2"))
# What a process killed, or about to be, leaves on standard error.
FATAL_SIGNS = ("terminate called", "Fatal Python error", "FATAL: exception not rethrown", "Exception in thread")

# Common to every scenario: a realistic save, and threads that loop over one
# call until the process ends.
PRELUDE = """
import os, sys, threading, time
from tessaline.models import SimulationHyperparameters

def save_kwargs(name="coupler"):
    return dict(
        component_name=name, factory_name="coupler",
        component_settings={"length": 10.0, "gap": 0.2}, model_parameters={"loss_db_cm": 2.0},
        hyperparameters=SimulationHyperparameters(points=50, solver="sax"), simulation_type="circuit",
        result={"o1@0,o2@0": [0.5, 0.49]}, wavelengths=[1.5, 1.55], execution_time_seconds=0.125,
    )

def identity():
    kwargs = save_kwargs()
    for key in ("result", "wavelengths", "execution_time_seconds"):
        kwargs.pop(key)
    return kwargs

def loop_in_threads(call, count=2):
    started = threading.Barrier(count + 1)
    def run():
        started.wait()
        while True:
            call()
    for _ in range(count):
        threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(0.2)
"""

STORE_CALLS = {
    "save": "lambda: runvault.save_simulation_result(**save_kwargs())",
    "list": "lambda: runvault.list_simulation_results()",
    "find": "lambda: runvault.find_simulation_result(**identity())",
    "load": "lambda: runvault.load_simulation_result(saved.simulation_id)",
}


def store_script(call: str) -> str:
    return f"""
import tessaline.core.runvault as runvault
saved = runvault.save_simulation_result(**save_kwargs())
loop_in_threads({STORE_CALLS[call]})
"""


CLIENT_SCRIPT = """
import tessaline.core.errwatch as errwatch
errwatch.init()
loop_in_threads(lambda: errwatch.track_warning("still running"))
{ending}
"""

# The timer's tick posts a batch to an intake that answers only after the
# main thread has returned.
TICK_SCRIPT = """
import tessaline.core.errwatch as errwatch
errwatch.FLUSH_INTERVAL_S = 0.05
errwatch.init()
errwatch.track_warning("on its way")
deadline = time.monotonic() + 10
while errwatch._buffer and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.1)
"""

# A handler registered before the modules' first call runs after their own
# exit hook: its calls, on the exiting thread, still work.
LATE_HANDLER_SCRIPT = """
import atexit
import tessaline.core.errwatch as errwatch
import tessaline.core.runvault as runvault

def late():
    record = runvault.save_simulation_result(**save_kwargs("late"))
    print("listed", sorted(r.component_name for r in runvault.list_simulation_results()))
    errwatch.track_warning("at exit")
    errwatch.shutdown()
    print("late handler done", record.component_name)

atexit.register(late)
runvault.save_simulation_result(**save_kwargs())
errwatch.init()
loop_in_threads(lambda: runvault.list_simulation_results())
"""

# A child forked while a thread lists starts with a fresh barrier: its own
# thread's calls are admitted, and its exit waits for none of the parent's.
FORK_SCRIPT = """
import warnings
import tessaline.core.runvault as runvault
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads

runvault.save_simulation_result(**save_kwargs())
loop_in_threads(lambda: runvault.list_simulation_results())
pid = os.fork()
if pid == 0:
    got = []
    worker = threading.Thread(target=lambda: got.append(len(runvault.list_simulation_results())), daemon=True)
    worker.start()
    worker.join()
    print("child listed", got, flush=True)
    loop_in_threads(lambda: runvault.list_simulation_results())
    sys.exit(0)
print("child status", os.waitpid(pid, 0)[1], flush=True)
"""


@dataclass(frozen=True)
class Scenario:
    name: str
    script: str
    root: str = "local"  # where the store keeps its files: "local" or "memory"
    intake: str = ""  # "", "answers" or "slow": the intake the client posts to
    expect: tuple[str, ...] = ()  # lines its standard output must hold
    # Why the sanitizer build cannot run it, if it cannot.
    not_sanitized: str = ""

    def runs_here(self) -> bool:
        return not (SANITIZED and self.not_sanitized)


SCENARIOS = (
    *(Scenario(f"store {call} on a local folder", store_script(call)) for call in STORE_CALLS),
    *(Scenario(f"store {call} on memory://", store_script(call), root="memory") for call in STORE_CALLS),
    Scenario("client tracking, no shutdown", CLIENT_SCRIPT.format(ending=""), intake="answers"),
    Scenario("client tracking, shutdown", CLIENT_SCRIPT.format(ending="errwatch.shutdown()"), intake="answers"),
    Scenario("tick answered during finalization", TICK_SCRIPT, intake="slow"),
    Scenario(
        "exit handler after ours calls both modules",
        LATE_HANDLER_SCRIPT,
        intake="answers",
        expect=("listed ['coupler', 'late']", "late handler done late"),
    ),
    Scenario(
        "fork while a thread lists",
        FORK_SCRIPT,
        expect=("child listed [1]", "child status 0"),
        not_sanitized="GCC 12's ASan allocator takes no lock around fork(): a child forked while another thread "
        "allocates inherits that lock held, and hangs at its first allocation of that size",
    ),
)


def child_environment(scenario: Scenario, folder, intakes: dict[str, Intake]) -> dict[str, str]:
    """The suite's environment (its twin, a sanitizer's runtime) without its settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALINE_") or k == "TESSALINE_PLAIN_PATHS"}
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
    env["TESSALINE_SIMULATIONS_DIR"] = (
        f"memory://{uuid.uuid4().hex}/simulations" if scenario.root == "memory" else str(folder / "simulations")
    )
    env["TESSALINE_ERRWATCH_INTAKE_URL"] = intakes[scenario.intake or "answers"].url
    return env


def run_scenario(scenario: Scenario, folder, intakes: dict[str, Intake]) -> subprocess.CompletedProcess:
    script = PRELUDE + textwrap.dedent(scenario.script)
    return subprocess.run(
        [sys.executable, "-c", script],
        cwd=folder,
        env=child_environment(scenario, folder, intakes),
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture(scope="module")
def exits(tmp_path_factory):
    """Starts every process of the table, a few per core at a time (more would
    only slow each one down, and a process slowed beyond the exit wait is not
    what the table is about); each case waits for its own."""
    intakes = {"answers": Intake(), "slow": Intake()}
    intakes["slow"].delay = 0.5
    pool = ThreadPoolExecutor(max_workers=max(4, 2 * (os.cpu_count() or 1)))
    runs = {
        (scenario.name, run): pool.submit(run_scenario, scenario, tmp_path_factory.mktemp("exit"), intakes)
        for run in range(REPEATS)
        for scenario in SCENARIOS
        if scenario.runs_here()
    }
    try:
        yield runs
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        for intake in intakes.values():
            intake.close()


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_process_exits_cleanly_with_threads_inside(exits, scenario):
    if not scenario.runs_here():
        pytest.skip(scenario.not_sanitized)
    for run in range(REPEATS):
        done = exits[scenario.name, run].result()
        status, out, err = done.returncode, done.stdout, done.stderr
        assert status == 0 and not any(sign in err for sign in FATAL_SIGNS), (
            f"run {run + 1}/{REPEATS}: status {status}\n{err[-3000:]}"
        )
        for line in scenario.expect:
            assert line in out.splitlines(), f"run {run + 1}/{REPEATS}: {line!r} missing\n{out}\n{err[-3000:]}"
