"""How the benchmark measures: interleaved rounds of timed calls, and the peak
memory of one listing in a fresh interpreter."""

from __future__ import annotations

import gc
import json
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable
from pathlib import Path
from typing import Any

from stores import point_at, silence_logging
from tessaline.core import runvault

from tests.support import reference

perf_counter_ns = time.perf_counter_ns
# The entry point, started again as a child to measure memory in a fresh interpreter.
ENTRY_POINT = Path(__file__).resolve().with_name("run.py")


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

Run = Callable[[int], int]  # run(n): make n timed calls, return the ns spent in them


def cycling(calls: list[Callable[[], Any]], after: Callable[[], Any] | None = None) -> Run:
    """Runner over a list of ready calls, taken in turn; `after` runs untimed after each batch."""
    position = [0]

    def run(n: int) -> int:
        start = position[0]
        batch = [calls[(start + j) % len(calls)] for j in range(n)]
        position[0] = (start + n) % len(calls)
        t0 = perf_counter_ns()
        for call in batch:
            call()
        elapsed = perf_counter_ns() - t0
        if after is not None:
            after()
        return elapsed

    return run


def prepared(prepare: Callable[[], Callable[[], Any]], cleanup: Callable[[Any], Any] | None = None) -> Run:
    """Runner whose every call needs untimed preparation (and clean-up) around it."""

    def run(n: int) -> int:
        total = 0
        for _ in range(n):
            call = prepare()
            t0 = perf_counter_ns()
            value = call()
            total += perf_counter_ns() - t0
            if cleanup is not None:
                cleanup(value)
        return total

    return run


class Settings:
    def __init__(self, quick: bool, repeat: int | None) -> None:
        self.quick = quick
        # Rounds for operations of a millisecond or more per call (one call per sample).
        self.rounds_ms = repeat or (5 if quick else 21)
        # Rounds for microsecond operations (one batch of calls per sample).
        self.rounds_us = max(self.rounds_ms, 10 if quick else 60)
        self.min_rounds = 3 if quick else 5
        self.budget_s = 2.0 if quick else 25.0
        self.batch_ns = 1_000_000 if quick else 2_000_000


class Timing:
    def __init__(self, median_ns: float, calls: int) -> None:
        self.median_ns = median_ns
        self.calls = calls


def measure(contenders: dict[str, Run], cfg: Settings, unit: int = 1) -> dict[str, Timing]:
    """Median time per call of each contender, measured in interleaved rounds.

    Every sample covers a whole number of `unit` calls: the lookups cycle
    through targets one per simulation type, so each sample sees each type
    directory's position in the scan equally often.
    """
    gc.collect()
    for run in contenders.values():  # warm-up
        run(unit)
    batch: dict[str, int] = {}
    for name, run in contenders.items():
        per_call = run(unit) / unit
        if per_call < 1_000_000:
            n = unit * max(1, min(50 // unit, int(cfg.batch_ns // max(per_call * unit, 1))))
            per_call = run(n) / n
        calls = 1 if per_call >= 1_000_000 else min(20_000, int(cfg.batch_ns // max(per_call, 1)))
        batch[name] = unit * max(1, -(-calls // unit))
    rounds = cfg.rounds_us if all(b > unit for b in batch.values()) else cfg.rounds_ms
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    names = list(contenders)
    started = time.perf_counter()
    for r in range(rounds):
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order:
            samples[name].append(contenders[name](batch[name]) / batch[name])
        if r + 1 >= cfg.min_rounds and time.perf_counter() - started > cfg.budget_s:
            break
    return {name: Timing(statistics.median(s), len(s) * batch[name]) for name, s in samples.items()}


# ---------------------------------------------------------------------------
# Listings, with the time the collector takes in them
# ---------------------------------------------------------------------------


def collections_come_due() -> None:
    """Allocate until the collector next looks past its youngest generation.

    That is when a full collection left due runs (the collector then takes
    the oldest generation whose threshold is passed), or else a middle one:
    a few thousand small allocations at most.
    """
    older = []

    def watch(phase: str, info: dict[str, Any]) -> None:
        if phase == "stop" and info["generation"] > 0:
            older.append(info["generation"])

    gc.callbacks.append(watch)
    try:
        allocated = []
        while not older:
            allocated.append([])
    finally:
        gc.callbacks.remove(watch)


class Listing:
    """Runner of one listing call at a time, which also counts the collector's time in it.

    After each call its records are dropped and one full collection runs,
    untimed: a listing that leaves a full collection due (the native one
    holds them off while it builds its records) would otherwise have it run
    inside whichever contender comes next.  With `settle`, the timed part
    goes on, with the records still alive, until the collector next looks
    past its youngest generation, so any collection the call left due is
    paid by that call.
    """

    def __init__(self, call: Callable[[], Any], settle: bool = False) -> None:
        self.call, self.settle = call, settle
        self.elapsed_ns = 0
        self.collector_ns = 0
        self._timing = False
        self._collection_started = 0

    def _on_collection(self, phase: str, info: dict[str, Any]) -> None:
        if phase == "start":
            self._collection_started = perf_counter_ns()
        elif self._timing:
            self.collector_ns += perf_counter_ns() - self._collection_started

    def __call__(self, n: int) -> int:
        spent = 0
        gc.callbacks.append(self._on_collection)
        try:
            for _ in range(n):
                self._timing = True
                t0 = perf_counter_ns()
                results = self.call()
                if self.settle:
                    collections_come_due()
                spent += perf_counter_ns() - t0
                self._timing = False
                del results
                gc.collect()
        finally:
            self._timing = False
            gc.callbacks.remove(self._on_collection)
        self.elapsed_ns += spent
        return spent

    @property
    def collector_share(self) -> float:
        """The part of the timed calls the collector took."""
        return self.collector_ns / self.elapsed_ns if self.elapsed_ns else 0.0


# ---------------------------------------------------------------------------
# Peak memory of one listing, in a fresh interpreter
# ---------------------------------------------------------------------------


def memory_child(implementation: str, root: Path) -> None:
    silence_logging()
    module = runvault if implementation == "native" else reference
    with tempfile.TemporaryDirectory(prefix="tessaline-bench-warm-") as warm:
        # Warm up (lazy imports, validators) on a tiny copy of the store.
        for type_dir in root.iterdir():
            (Path(warm) / type_dir.name).mkdir()
            for path in list(type_dir.glob("*.json"))[:2]:
                shutil.copyfile(path, Path(warm) / type_dir.name / path.name)
        point_at(Path(warm))
        module.list_simulation_results()
    point_at(root)
    gc.collect()
    before = peak_rss_bytes()
    results = module.list_simulation_results()
    after = peak_rss_bytes()
    count = len(results)
    del results
    gc.collect()
    tracemalloc.start()
    results = module.list_simulation_results()
    _, traced_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del results
    print(json.dumps({"count": count, "rss_delta_bytes": after - before, "traced_peak_bytes": traced_peak}))


def peak_rss_bytes() -> int:
    """The process's peak resident memory so far (ru_maxrss: bytes on macOS, kilobytes elsewhere)."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


# Linux carries a process's peak RSS across exec, so a child started straight
# from this (large) process would begin with our peak and show no growth. A
# small launcher in between starts it clean.
LAUNCHER = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)"


def run_fresh(command: list[str]) -> Any:
    """Runs `command` (a Python child that prints JSON last) with a clean peak RSS; returns what it printed."""
    output = subprocess.run(
        [sys.executable, "-I", "-c", LAUNCHER, *command],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(output.strip().splitlines()[-1])


def measure_memory(root: Path) -> dict[str, dict[str, int]]:
    return {
        implementation: run_fresh(
            [sys.executable, str(ENTRY_POINT), "--memory-child", implementation, "--store", str(root)]
        )
        for implementation in ("native", "reference")
    }
