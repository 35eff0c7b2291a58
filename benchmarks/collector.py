"""The unfiltered listing with and without its full-collection hold, in thread CPU time.

Three listings of the same store take turns, round after round: the native
one as it is (it holds the collector's full collections off while it builds
its records), the native one with the hold undone (a collector callback puts
the oldest generation's threshold back at every collection, so the collector
decides as if no hold were there), and the plain-Python reference. Each call
is timed with the thread's CPU clock (time.thread_time_ns), which other
processes on a shared machine disturb far less than the wall clock does; its
records are then dropped and a full collection runs, untimed. The collector's
state (enabled flag and thresholds) is compared before and after every
native call.
"""

from __future__ import annotations

import gc
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from report import progress, size_label
from tessaline.core import runvault

from tests.support import reference


class HoldUndone:
    """While on, every collection starts with the oldest threshold as it was before the call."""

    def __init__(self) -> None:
        self.oldest = gc.get_threshold()[2]

    def __call__(self, phase: str, info: dict[str, Any]) -> None:
        young, middle, oldest = gc.get_threshold()
        if phase == "start" and oldest != self.oldest:
            gc.set_threshold(young, middle, self.oldest)

    def __enter__(self) -> HoldUndone:
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc_info: object) -> None:
        gc.callbacks.remove(self)


@dataclass
class Contender:
    name: str
    call: Callable[[], Any]
    undo_hold: bool = False
    cpu_ns: list[int] = field(default_factory=list)
    full_collections: list[int] = field(default_factory=list)
    state_changed: int = 0

    def run_once(self) -> None:
        full = [0]

        def count(phase: str, info: dict[str, Any]) -> None:
            if phase == "start" and info["generation"] == 2:
                full[0] += 1

        before = gc.isenabled(), gc.get_threshold()
        gc.callbacks.append(count)
        try:
            if self.undo_hold:
                with HoldUndone():
                    started = time.thread_time_ns()
                    results = self.call()
                    spent = time.thread_time_ns() - started
            else:
                started = time.thread_time_ns()
                results = self.call()
                spent = time.thread_time_ns() - started
        finally:
            gc.callbacks.remove(count)
        if (gc.isenabled(), gc.get_threshold()) != before:
            self.state_changed += 1
        del results
        gc.collect()
        self.cpu_ns.append(spent)
        self.full_collections.append(full[0])


def bench_collector(store_root: Any, size: int, rounds: int) -> list[str]:
    """Rounds of the three listings on one store; the lines of its report."""
    label = size_label(size)
    contenders = [
        Contender("native (full collections held)", runvault.list_simulation_results),
        Contender("native, hold undone", runvault.list_simulation_results, undo_hold=True),
        Contender("reference", reference.list_simulation_results),
    ]
    load_before = os.getloadavg()
    for contender in contenders:  # warm-up: imports, validators, the page cache
        contender.run_once()
        contender.cpu_ns.clear()
        contender.full_collections.clear()
    for r in range(rounds):
        progress(f"  [{label}] collector round {r + 1} of {rounds}")
        for contender in contenders[r % 3 :] + contenders[: r % 3]:
            contender.run_once()
    load_after = os.getloadavg()
    reference_ms = statistics.median(contenders[2].cpu_ns) / 1e6
    lines = [
        f"listing {label} results, thread CPU, {rounds} interleaved rounds, load average "
        f"{load_before[0]:.2f} at start and {load_after[0]:.2f} at end:"
    ]
    for contender in contenders:
        median_ms = statistics.median(contender.cpu_ns) / 1e6
        lines.append(
            f"  {contender.name:32} median {median_ms:9.1f} ms (min {min(contender.cpu_ns) / 1e6:9.1f}),"
            f" reference / this {reference_ms / median_ms:5.2f}x,"
            f" full collections per call {statistics.median(contender.full_collections):g}"
            + (f", collector state changed in {contender.state_changed} calls" if contender.state_changed else "")
        )
    return lines
