"""Side-by-side benchmark: the native modules against the plain-Python peer.

    python benchmarks/run.py [--sizes 1000,10000] [--with-100k] [--repeat N] [--quick] [--s3 | --s3-only]

In one process and one run, for each store size it fills a temporary store
with realistic records (10 component settings, 50 wavelengths, two 50-point
result arrays, three simulation types), then times every operation with
``tessaline.core.runvault`` / ``tessaline.core.errwatch`` and with
``benchmarks/reference.py`` on that same store, interleaving the two.  It
prints one table: median time per call for each, the ratio reference/native,
and the target of each operation with whether this run meets it.  Peak memory
of a listing is measured in fresh subprocesses.  With ``--s3`` it also starts
moto's S3 server on 127.0.0.1 (behind a proxy that counts requests), fills a
bucket, and times the store operations on an ``s3://`` simulations directory,
with the number of requests each call makes.  Nothing here asserts a time:
the figures are printed, and what to make of them is up to the reader.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import logging
import math
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable
from datetime import UTC, datetime, timedelta
from functools import partial
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import orjson  # noqa: E402
import reference  # noqa: E402
import tessaline  # noqa: E402
from tessaline.core import errwatch, runvault  # noqa: E402
from tessaline.models import SimulationHyperparameters, StoredSimulationResult  # noqa: E402
from tessaline.settings import get_pdk_name  # noqa: E402

perf_counter_ns = time.perf_counter_ns

# ---------------------------------------------------------------------------
# Realistic records
# ---------------------------------------------------------------------------

SIMULATION_TYPES = ("circuit", "fdtd", "mode")
COMPONENTS = (
    "coupler",
    "directional_coupler",
    "mmi1x2",
    "mmi2x2",
    "ring_single",
    "ring_double",
    "straight",
    "bend_euler",
    "bend_circular",
    "taper",
    "grating_coupler_te",
    "y_splitter",
    "mzi",
    "mzi_heater",
    "spiral",
    "crossing",
    "edge_coupler",
    "dbr",
    "disk",
    "awg_8ch",
)
FACTORIES = {name: name.split("_")[0] if name.startswith(("ring", "bend", "mzi")) else name for name in COMPONENTS}
FILTER_COMPONENT = "ring_single"
WAVELENGTHS = [round(1.5 + 0.1 * k / 49, 6) for k in range(50)]
MODEL_PARAMETERS = {"model": "coupled_mode", "loss_db_per_cm": 2.0, "dispersion": 1.8, "temperature_k": 300.0}
HYPERPARAMETERS = {"points": 50, "solver": "eigenmode", "mesh_accuracy": 2, "tolerance": 1e-6, "symmetric": True}

# Record numbers of identities that the store never holds before they are used.
MISS_BASE = 10_000_000
SAVE_NEW_BASE = 20_000_000
DELETE_BASE = 30_000_000
SIDE_OFFSET = {"native": 0, "reference": 1_000_000}


def identity_fields(i: int) -> dict[str, Any]:
    """The six identity fields of record i, hyperparameters as a plain dict."""
    component = COMPONENTS[(i * 7) % len(COMPONENTS)]
    settings = {
        "length_um": round(5.0 + i * 0.001, 3),
        "gap_um": round(0.1 + (i % 40) * 0.01, 2),
        "width_um": 0.5,
        "radius_um": 10.0 + (i % 7),
        "angle_deg": 90.0,
        "npoints": 64 + i % 5,
        "layer": "WG",
        "cross_section": ("strip", "rib", "nitride")[i % 3],
        "port_type": "optical",
        "with_heater": i % 4 == 0,
    }
    return {
        "component_name": component,
        "factory_name": FACTORIES[component],
        "component_settings": settings,
        "model_parameters": dict(MODEL_PARAMETERS),
        "hyperparameters": dict(HYPERPARAMETERS),
        "simulation_type": SIMULATION_TYPES[i % 3],
    }


def call_fields(i: int) -> dict[str, Any]:
    """Identity fields as a caller passes them: hyperparameters as the host model."""
    fields = identity_fields(i)
    fields["hyperparameters"] = SimulationHyperparameters(**fields["hyperparameters"])
    return fields


def result_arrays(i: int) -> dict[str, list[float]]:
    phase = (i % 360) * math.pi / 180
    return {
        "s21_real": [round(0.9 * math.cos(phase + 0.13 * k), 6) for k in range(50)],
        "s21_imag": [round(0.9 * math.sin(phase + 0.13 * k), 6) for k in range(50)],
    }


def save_arguments(i: int) -> dict[str, Any]:
    return {
        **call_fields(i),
        "result": result_arrays(i),
        "wavelengths": list(WAVELENGTHS),
        "execution_time_seconds": 12.5 + i % 10,
    }


def hashed_id(fields: dict[str, Any]) -> str:
    text = json.dumps(fields, sort_keys=True)
    return hashlib.sha256(text.encode()).digest()[:8].hex()


def record_for(i: int, date: str, pdk_name: str, version: str) -> dict[str, Any]:
    """The dump of the record a save of identity i would store, in field order."""
    fields = identity_fields(i)
    failed = i % 10 == 9
    return {
        **fields,
        "simulation_id": hashed_id(fields),
        "pdk_name": pdk_name,
        "pdk_version": "1.4.2",
        "simulation_date": date,
        "tessaline_version": version,
        "result": result_arrays(i),
        "wavelengths": list(WAVELENGTHS),
        "execution_time_seconds": round(0.5 + (i * 7919 % 12000) / 100, 2),
        "status": "error" if failed else "success",
        "error_message": "solver did not converge" if failed else "",
    }


def write_record(store: Path, record: dict[str, Any]) -> Path:
    path = store / record["simulation_type"] / f"{record['component_name']}_{record['simulation_id']}.json"
    with open(path, "wb") as f:
        f.write(orjson.dumps(record, option=orjson.OPT_INDENT_2))
    return path


class Store:
    """A populated temporary store: which record numbers and IDs it holds."""

    def __init__(self, root: Path, size: int) -> None:
        self.root = root
        self.size = size
        self.pdk_name = get_pdk_name()
        self.version = str(tessaline.__version__)
        self.ids: list[str] = []
        self._date_rng = random.Random(size)

    def date(self) -> str:
        base = datetime(2024, 1, 1, tzinfo=UTC)
        moment = base + timedelta(
            seconds=self._date_rng.randrange(50_000_000), microseconds=self._date_rng.randrange(1, 1_000_000)
        )
        return moment.isoformat()

    def populate(self) -> float:
        started = time.perf_counter()
        for simulation_type in SIMULATION_TYPES:
            (self.root / simulation_type).mkdir(parents=True, exist_ok=True)
        for i in range(self.size):
            record = record_for(i, self.date(), self.pdk_name, self.version)
            write_record(self.root, record)
            self.ids.append(record["simulation_id"])
        elapsed = time.perf_counter() - started
        self._check_samples()
        return elapsed

    def add(self, i: int) -> str:
        """Write record i directly (not timed by callers); returns its ID."""
        record = record_for(i, self.date(), self.pdk_name, self.version)
        write_record(self.root, record)
        return record["simulation_id"]

    def path_of(self, record: Any) -> Path:
        return self.root / record.simulation_type / f"{record.component_name}_{record.simulation_id}.json"

    def _check_samples(self) -> None:
        # The files written directly must be exactly what a save of the same
        # record writes, and carry the ID the native module computes.
        for i in {0, self.size // 2, self.size - 1}:
            fields = call_fields(i)
            native_id = runvault._compute_simulation_id(**fields)
            if native_id != self.ids[i]:
                raise RuntimeError(f"record {i}: native ID {native_id} != written ID {self.ids[i]}")
            path = self.root / fields["simulation_type"] / f"{fields['component_name']}_{native_id}.json"
            written = path.read_bytes()
            model = StoredSimulationResult.model_validate(orjson.loads(written))
            if orjson.dumps(model.model_dump(), option=orjson.OPT_INDENT_2) != written:
                raise RuntimeError(f"record {i}: written bytes differ from a save's bytes")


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
# The listing floor: what any listing has to do
# ---------------------------------------------------------------------------


def listing_floor(root: Path, component_name: str | None = None) -> list[StoredSimulationResult]:
    """Enumerate, read, parse and validate every result file in a plain loop.

    With a component name, only the records of that component are kept (every
    file still has to be read and validated to know).  No sort.
    """
    records = []
    loads = orjson.loads
    validate = StoredSimulationResult.model_validate
    for type_entry in os.scandir(root):
        if not type_entry.is_dir():
            continue
        for entry in os.scandir(type_entry.path):
            if entry.name.endswith(".json"):
                with open(entry.path, "rb") as f:
                    record = validate(loads(f.read()))
                if component_name is None or record.component_name == component_name:
                    records.append(record)
    return records


# ---------------------------------------------------------------------------
# Wiring both implementations to one store
# ---------------------------------------------------------------------------


def silence_logging() -> None:
    logging.getLogger("tessaline").setLevel(logging.CRITICAL + 10)


def point_at(root: Path) -> None:
    runvault.get_simulations_dir = lambda: root
    reference.get_simulations_dir = lambda: root


def enable_tracking() -> None:
    version = str(tessaline.__version__)
    for client in (errwatch, reference):
        client._enabled = True
        client._env = "production"
        client._version = version
        client.MAX_BUFFER_SIZE = 1 << 62
        client._buffer.clear()


def raised_error() -> ValueError:
    def solve(depth: int) -> None:
        if depth == 0:
            raise ValueError("solver diverged at wavelength 1.55 um")
        solve(depth - 1)

    try:
        try:
            solve(3)
        except ValueError:
            raise
    except ValueError as error:
        return error
    raise AssertionError("unreachable")


TRACK_CONTEXT = {"simulation_id": "0123456789abcdef", "component": "coupler", "attempt": 2}


# ---------------------------------------------------------------------------
# Equality of results (a sanity check, not a test)
# ---------------------------------------------------------------------------


def _without_date(entry: dict[str, Any]) -> list[tuple[str, Any]]:
    return [(k, list(v.items()) if isinstance(v, dict) else v) for k, v in entry.items() if k != "date"]


def check_equal_store(store: Store) -> list[str]:
    """Compare a few calls of every store operation; returns what differed."""
    problems: list[str] = []
    picks = [0, 1, 2, store.size // 3, store.size - 1]
    for i in picks:
        fields = call_fields(i)
        a, b = runvault._compute_simulation_id(**fields), reference.compute_simulation_id(**fields)
        if a != b or a != store.ids[i]:
            problems.append(f"ID of record {i}: native {a}, reference {b}, stored {store.ids[i]}")
        a, b = runvault.find_simulation_result(**fields), reference.find_simulation_result(**fields)
        if a is None or a != b:
            problems.append(f"find (hit) of record {i} differs")
        a, b = runvault.load_simulation_result(store.ids[i]), reference.load_simulation_result(store.ids[i])
        if a is None or a != b:
            problems.append(f"load of {store.ids[i]} differs")
    miss = call_fields(MISS_BASE)
    if runvault.find_simulation_result(**miss) is not None or reference.find_simulation_result(**miss) is not None:
        problems.append("find (miss) returned a record")
    for kwargs in ({}, {"component_name": FILTER_COMPONENT}, {"simulation_type": "fdtd", "status": "error"}):
        a, b = runvault.list_simulation_results(**kwargs), reference.list_simulation_results(**kwargs)
        if [r.model_dump() for r in a] != [r.model_dump() for r in b]:
            problems.append(f"listing {kwargs or '(no filter)'} differs")
        elif not kwargs and len(a) != store.size:
            problems.append(f"listing returned {len(a)} of {store.size} records")
    # Saves: same file content apart from the date, same returned record apart from the date.
    arguments = save_arguments(SAVE_NEW_BASE - 1)
    saved = []
    for save in (runvault.save_simulation_result, reference.save_simulation_result):
        record = save(**arguments)
        path = store.path_of(record)
        content = orjson.loads(path.read_bytes())
        content.pop("simulation_date")
        dump = record.model_dump()
        dump.pop("simulation_date")
        saved.append((list(content.items()), dump, path))
        path.unlink()
    if saved[0][:2] != saved[1][:2] or saved[0][2] != saved[1][2]:
        problems.append("saved files or returned records differ (dates aside)")
    for delete, i in (
        (runvault.delete_simulation_result, DELETE_BASE - 1),
        (reference.delete_simulation_result, DELETE_BASE - 2),
    ):
        sid = store.add(i)
        if delete(sid) is not True or delete(sid) is not False:
            problems.append(f"{delete.__module__}.delete did not return True then False")
    return problems


def check_equal_entries() -> list[str]:
    problems = []
    error = raised_error()
    calls = {
        "track_warning": lambda m: m.track_warning("sweep point reused a stale mesh", dict(TRACK_CONTEXT)),
        "track_error (text)": lambda m: m.track_error("disk full", dict(TRACK_CONTEXT)),
        "track_error (exception)": lambda m: m.track_error(error, dict(TRACK_CONTEXT)),
        "track_error (empty context)": lambda m: m.track_error(error, {}),
    }
    for label, call in calls.items():
        entries = []
        for client in (errwatch, reference):
            client._buffer.clear()
            call(client)
            entries.append(client._buffer[-1])
            client._buffer.clear()
        if _without_date(entries[0]) != _without_date(entries[1]):
            problems.append(f"{label} entries differ")
        if not all(isinstance(e.get("date"), int) for e in entries):
            problems.append(f"{label}: 'date' is not an int")
    return problems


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
    before_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    results = module.list_simulation_results()
    after_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    count = len(results)
    del results
    gc.collect()
    tracemalloc.start()
    results = module.list_simulation_results()
    _, traced_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del results
    print(
        json.dumps({"count": count, "rss_delta_bytes": (after_kb - before_kb) * 1024, "traced_peak_bytes": traced_peak})
    )


LAUNCHER = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)"


def measure_memory(root: Path) -> dict[str, dict[str, int]]:
    figures = {}
    for implementation in ("native", "reference"):
        child = [sys.executable, str(Path(__file__).resolve()), "--memory-child", implementation, "--store", str(root)]
        # Linux carries a process's peak RSS across exec, so a child started
        # straight from this (large) process would begin with our peak and
        # show no growth.  A small launcher in between starts it clean.
        output = subprocess.run(
            [sys.executable, "-I", "-c", LAUNCHER, *child],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        figures[implementation] = json.loads(output.strip().splitlines()[-1])
    return figures


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------


def fmt_time(ns: float | None) -> str:
    if ns is None:
        return "-"
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.1f} us"
    if ns < 1_000_000_000:
        return f"{ns / 1_000_000:.2f} ms"
    return f"{ns / 1_000_000_000:.2f} s"


def fmt_bytes(n: float) -> str:
    return f"{n / (1 << 20):.1f} MiB"


class Row:
    def __init__(
        self,
        operation: str,
        size: str,
        native: Timing | None,
        ref: Timing | None,
        target: str = "-",
        verdict: str = "-",
    ) -> None:
        self.operation, self.size, self.native, self.ref = operation, size, native, ref
        self.target, self.verdict = target, verdict
        # Requests per call on an object store, (native, reference), with the
        # listing cache warm and cold.
        self.requests_warm: tuple[int, int] | None = None
        self.requests_cold: tuple[int, int] | None = None

    @property
    def ratio(self) -> float | None:
        if self.native is None or self.ref is None or self.native.median_ns <= 0:
            return None
        return self.ref.median_ns / self.native.median_ns


def speed_target(row: Row, at_least: float, sizes: tuple[str, ...] | None = None) -> None:
    if sizes is not None and row.size not in sizes:
        return
    row.target = f">= {at_least:g}x" if at_least != 1 else "no slower"
    ratio = row.ratio
    row.verdict = "-" if ratio is None else ("met" if ratio >= at_least else "NOT met")


def print_table(rows: list[Row]) -> None:
    with_requests = any(row.requests_warm is not None for row in rows)
    header = (
        "operation",
        "store",
        "native",
        "reference",
        "ref/nat",
        "calls n/r",
        *(("requests n/r warm", "cold") if with_requests else ()),
        "target",
        "this run",
    )
    table = [header]
    for row in rows:
        ratio = row.ratio
        calls = "-" if row.native is None or row.ref is None else f"{row.native.calls}/{row.ref.calls}"
        requests = (
            tuple("-" if pair is None else f"{pair[0]}/{pair[1]}" for pair in (row.requests_warm, row.requests_cold))
            if with_requests
            else ()
        )
        table.append(
            (
                row.operation,
                row.size,
                fmt_time(row.native and row.native.median_ns),
                fmt_time(row.ref and row.ref.median_ns),
                "-" if ratio is None else f"{ratio:.2f}x",
                calls,
                *requests,
                row.target,
                row.verdict,
            )
        )
    widths = [max(len(r[c]) for r in table) for c in range(len(header))]
    align = ["<", ">", ">", ">", ">", ">", *((">", ">") if with_requests else ()), "<", "<"]
    for n, r in enumerate(table):
        print("  ".join(f"{cell:{a}{w}}" for cell, a, w in zip(r, align, widths, strict=False)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def size_label(size: int) -> str:
    return f"{size // 1000}k" if size % 1000 == 0 else str(size)


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def bench_store(store: Store, cfg: Settings, rows: list[Row]) -> None:
    label = size_label(store.size)
    ten_k = ("10k",)

    def pair(native: Run, ref: Run, operation: str) -> Row:
        progress(f"  [{label}] {operation}")
        timings = measure({"native": native, "reference": ref}, cfg, unit=len(SIMULATION_TYPES))
        row = Row(operation, label, timings["native"], timings["reference"])
        rows.append(row)
        return row

    # Hits and loads cycle through records of the three types in turn (record i
    # is of type i % 3), spread over the store and its component names.
    picks = [3 * ((k * 7919) % (store.size // 3)) + t for k in range(10) for t in range(3)]
    hit_fields = [call_fields(i) for i in picks]
    row = pair(
        cycling([partial(runvault.find_simulation_result, **f) for f in hit_fields]),
        cycling([partial(reference.find_simulation_result, **f) for f in hit_fields]),
        "find_simulation_result (hit)",
    )
    speed_target(row, 30, ten_k)

    miss_fields = [call_fields(MISS_BASE + k) for k in range(3)]
    row = pair(
        cycling([partial(runvault.find_simulation_result, **f) for f in miss_fields]),
        cycling([partial(reference.find_simulation_result, **f) for f in miss_fields]),
        "find_simulation_result (miss)",
    )
    speed_target(row, 8, ten_k)

    row = pair(
        cycling([partial(runvault.load_simulation_result, store.ids[i]) for i in picks]),
        cycling([partial(reference.load_simulation_result, store.ids[i]) for i in picks]),
        "load_simulation_result (by ID)",
    )
    speed_target(row, 10, ten_k)

    for operation, kwargs in (
        ("list_simulation_results (no filter)", {}),
        ("list_simulation_results (component filter)", {"component_name": FILTER_COMPONENT}),
    ):
        progress(f"  [{label}] {operation}")
        contenders = {
            "native": cycling([partial(runvault.list_simulation_results, **kwargs)]),
            "reference": cycling([partial(reference.list_simulation_results, **kwargs)]),
            "floor": cycling([partial(listing_floor, store.root, **kwargs)]),
        }
        timings = measure(contenders, cfg)
        row = Row(operation, label, timings["native"], timings["reference"])
        floor = timings["floor"]
        native_vs_floor = row.native.median_ns / floor.median_ns
        ref_vs_floor = row.ref.median_ns / floor.median_ns
        row.verdict = f"nat {native_vs_floor:.2f}x / ref {ref_vs_floor:.2f}x floor"
        if label in ten_k:
            row.target = "<= 1.05x floor"
            row.verdict = ("met: " if native_vs_floor <= 1.05 else "NOT met: ") + row.verdict
        rows.append(row)
        rows.append(
            Row(
                "  its floor (scandir+read+loads+validate" + (", keep matches)" if kwargs else ")"),
                label,
                None,
                floor,
                "(plain loop)",
                "-",
            )
        )

    counters = {"native": 0, "reference": 0}

    def new_save(module: Any, side: str) -> Callable[[], Any]:
        counters[side] += 1
        return partial(
            module.save_simulation_result, **save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + counters[side])
        )

    def remove_saved(record: Any) -> None:
        store.path_of(record).unlink()

    row = pair(
        prepared(partial(new_save, runvault, "native"), remove_saved),
        prepared(partial(new_save, reference, "reference"), remove_saved),
        "save_simulation_result (new)",
    )
    speed_target(row, 1)

    overwrite = save_arguments(5)
    row = pair(
        cycling([partial(runvault.save_simulation_result, **overwrite)]),
        cycling([partial(reference.save_simulation_result, **overwrite)]),
        "save_simulation_result (overwrite)",
    )
    speed_target(row, 1)

    def new_delete(module: Any, side: str) -> Callable[[], Any]:
        counters[side] += 1
        sid = store.add(DELETE_BASE + SIDE_OFFSET[side] + counters[side])
        return partial(module.delete_simulation_result, sid)

    pair(
        prepared(partial(new_delete, runvault, "native")),
        prepared(partial(new_delete, reference, "reference")),
        "delete_simulation_result",
    )


def bench_client(cfg: Settings, rows: list[Row]) -> None:
    enable_tracking()
    error = raised_error()
    cases = (
        ("track_warning", lambda m: partial(m.track_warning, "sweep point reused a stale mesh", TRACK_CONTEXT), 3),
        ("track_error (text)", lambda m: partial(m.track_error, "disk full", TRACK_CONTEXT), 3),
        ("track_error (raised exception)", lambda m: partial(m.track_error, error, TRACK_CONTEXT), 1.2),
    )
    for operation, make, at_least in cases:
        progress(f"  [-] {operation}")
        timings = measure(
            {
                "native": cycling([make(errwatch)], after=errwatch._buffer.clear),
                "reference": cycling([make(reference)], after=reference._buffer.clear),
            },
            cfg,
        )
        row = Row(operation, "-", timings["native"], timings["reference"])
        speed_target(row, at_least)
        rows.append(row)


def bench_identity(cfg: Settings, rows: list[Row]) -> None:
    progress("  [-] _compute_simulation_id")
    fields = [call_fields(k) for k in range(20)]
    timings = measure(
        {
            "native": cycling([partial(runvault._compute_simulation_id, **f) for f in fields]),
            "reference": cycling([partial(reference.compute_simulation_id, **f) for f in fields]),
        },
        cfg,
    )
    row = Row("_compute_simulation_id", "-", timings["native"], timings["reference"])
    speed_target(row, 3)
    rows.append(row)


# ---------------------------------------------------------------------------
# The store on S3 (moto on 127.0.0.1, behind a request-counting proxy)
# ---------------------------------------------------------------------------


def load_moto_stand() -> Any:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
    import moto_stand

    return moto_stand


def bench_s3(size: int, cfg: Settings, rows: list[Row]) -> list[str]:
    """Times and request counts of the store operations on an s3:// root; returns what differed."""
    try:
        import boto3
        import s3fs
    except ImportError as error:
        return [f"S3 section skipped: {error} (install the test extra)"]
    from tessaline.settings import get_simulations_dir

    moto_stand = load_moto_stand()
    label = f"s3 {size_label(size)}"
    problems: list[str] = []
    saved_environment = dict(os.environ)
    with moto_stand.MotoStand() as stand:
        try:
            os.environ.update(
                AWS_ACCESS_KEY_ID="testing",
                AWS_SECRET_ACCESS_KEY="testing",
                AWS_DEFAULT_REGION="us-east-1",
                AWS_ENDPOINT_URL=stand.endpoint,
                TESSALINE_SIMULATIONS_DIR="s3://tessaline-bench/simulations",
            )
            s3fs.S3FileSystem.clear_instance_cache()
            boto3.client("s3").create_bucket(Bucket="tessaline-bench")
            root = get_simulations_dir()
            progress(f"S3 store of {size} results: populating {root} (moto at {stand.endpoint})")
            started = time.perf_counter()
            store = Store(root, size)
            objects = {}
            for i in range(size):
                record = record_for(i, store.date(), store.pdk_name, store.version)
                store.ids.append(record["simulation_id"])
                key = (
                    f"{root.path}/{record['simulation_type']}/{record['component_name']}_{record['simulation_id']}.json"
                )
                objects[key] = orjson.dumps(record, option=orjson.OPT_INDENT_2)
            root.fs.pipe(objects)
            root.fs.invalidate_cache()
            progress(f"  populated in {time.perf_counter() - started:.1f} s")
            point_at(root)
            problems += [f"[{label}] {p}" for p in s3_equal(store)]
            s3_rows(store, stand, cfg, rows, label)
        finally:
            os.environ.clear()
            os.environ.update(saved_environment)
            s3fs.S3FileSystem.clear_instance_cache()
    return problems


def s3_equal(store: Store) -> list[str]:
    problems = []
    for i in (0, 1, 2, store.size - 1):
        fields = call_fields(i)
        a, b = runvault.find_simulation_result(**fields), reference.find_simulation_result(**fields)
        if a is None or a != b:
            problems.append(f"find (hit) of record {i} differs")
    miss = call_fields(MISS_BASE)
    if runvault.find_simulation_result(**miss) is not None or reference.find_simulation_result(**miss) is not None:
        problems.append("find (miss) returned a record")
    a, b = runvault.list_simulation_results(), reference.list_simulation_results()
    if [r.model_dump() for r in a] != [r.model_dump() for r in b] or len(a) != store.size:
        problems.append("listing differs")
    return problems


def s3_rows(store: Store, stand: Any, cfg: Settings, rows: list[Row], label: str) -> None:
    picks = [3 * ((k * 7919) % (store.size // 3)) + t for k in range(10) for t in range(3)]
    counters = {"native": 0, "reference": 0}
    modules = {"native": runvault, "reference": reference}

    def new_save(side: str) -> Callable[[], Any]:
        counters[side] += 1
        return partial(
            modules[side].save_simulation_result, **save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + counters[side])
        )

    def remove_saved(record: Any) -> None:
        store.path_of(record).unlink()

    def new_delete(side: str) -> Callable[[], Any]:
        counters[side] += 1
        i = DELETE_BASE + SIDE_OFFSET[side] + counters[side]
        record = record_for(i, store.date(), store.pdk_name, store.version)
        store.path_of(StoredSimulationResult.model_validate(record)).write_bytes(
            orjson.dumps(record, option=orjson.OPT_INDENT_2)
        )
        return partial(modules[side].delete_simulation_result, record["simulation_id"])

    # (operation, per side: (runner, one prepared call for counting, clean-up of its value))
    def calls(side: str, items: list[Callable[[], Any]]) -> tuple[Run, Callable[[], Callable[[], Any]], Any]:
        return cycling(items), lambda: items[0], None

    cases: list[tuple[str, Callable[[str], tuple[Run, Callable[[], Callable[[], Any]], Any]]]] = [
        (
            "find_simulation_result (hit)",
            lambda side: calls(side, [partial(modules[side].find_simulation_result, **call_fields(i)) for i in picks]),
        ),
        (
            "find_simulation_result (miss)",
            lambda side: calls(
                side, [partial(modules[side].find_simulation_result, **call_fields(MISS_BASE + k)) for k in range(3)]
            ),
        ),
        (
            "load_simulation_result (by ID)",
            lambda side: calls(side, [partial(modules[side].load_simulation_result, store.ids[i]) for i in picks]),
        ),
        ("list_simulation_results (no filter)", lambda side: calls(side, [modules[side].list_simulation_results])),
        (
            "save_simulation_result (new)",
            lambda side: (prepared(partial(new_save, side), remove_saved), partial(new_save, side), remove_saved),
        ),
        (
            "delete_simulation_result",
            lambda side: (prepared(partial(new_delete, side)), partial(new_delete, side), None),
        ),
    ]
    fs = store.root.fs
    for operation, make in cases:
        progress(f"  [{label}] {operation}")
        made = {side: make(side) for side in modules}
        requests: dict[str, dict[str, int]] = {"warm": {}, "cold": {}}
        for side, (_, one_call, cleanup) in made.items():
            for state in ("cold", "warm"):
                fs.invalidate_cache()
                if state == "warm":
                    value = one_call()()
                    if cleanup is not None:
                        cleanup(value)
                call = one_call()
                with stand.counting() as seen:
                    value = call()
                requests[state][side] = len(seen)
                if cleanup is not None:
                    cleanup(value)
        fs.invalidate_cache()
        timings = measure(
            {side: runner for side, (runner, _, _) in made.items()},
            cfg,
            unit=1 if operation.startswith(("list", "save", "delete")) else len(SIMULATION_TYPES),
        )
        row = Row(operation, label, timings["native"], timings["reference"])
        row.requests_warm = (requests["warm"]["native"], requests["warm"]["reference"])
        row.requests_cold = (requests["cold"]["native"], requests["cold"]["reference"])
        if operation == "find_simulation_result (hit)":
            speed_target(row, 1)
        rows.append(row)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sizes", default=None, help="comma-separated store sizes (default 1000,10000; 1000 with --quick)"
    )
    parser.add_argument(
        "--with-100k",
        action="store_true",
        help="also run a store of 100,000 results (about 0.8 GB on disk, several more minutes)",
    )
    parser.add_argument(
        "--repeat",
        type=int,
        default=None,
        help="rounds (samples) for millisecond-scale operations (default 21, 5 with --quick); "
        "microsecond-scale ones take max(N, 60) batches (max(N, 10) with --quick)",
    )
    parser.add_argument("--quick", action="store_true", help="a fast smoke run: small store, few rounds")
    parser.add_argument(
        "--s3",
        action="store_true",
        help="also run the store on S3: moto's server on 127.0.0.1, started and stopped here (needs the test extra)",
    )
    parser.add_argument("--s3-only", action="store_true", help="run only the S3 section")
    parser.add_argument("--s3-size", type=int, default=1000, help="results in the S3 store (default 1000)")
    parser.add_argument("--memory-child", choices=("native", "reference"), help=argparse.SUPPRESS)
    parser.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.memory_child:
        memory_child(args.memory_child, args.store)
        return 0
    sizes = [int(s) for s in (args.sizes or ("1000" if args.quick else "1000,10000")).split(",") if s.strip()]
    if args.with_100k and 100_000 not in sizes:
        sizes.append(100_000)
    if args.s3_only:
        sizes = []
    cfg = Settings(args.quick, args.repeat)
    silence_logging()
    started = time.perf_counter()

    print(f"tessaline benchmark: native modules vs plain Python ({'quick' if args.quick else 'full'} run)")
    print(
        f"  Python {platform.python_version()} on {platform.system()} {platform.release()}, "
        f"{os.cpu_count()} CPUs; pydantic {__import__('pydantic').VERSION}, orjson {orjson.__version__}"
    )
    print(f"  load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  runvault: {runvault.__file__}")
    print(f"  errwatch: {errwatch.__file__}")

    rows: list[Row] = []
    problems: list[str] = []
    memory: dict[str, dict[str, int]] | None = None
    memory_size = 10_000 if 10_000 in sizes else max(sizes, default=0)
    hit_by_size: dict[int, Timing] = {}
    s3_table: list[Row] = []

    if not args.s3_only:
        progress("store-independent operations")
        bench_identity(cfg, rows)
        bench_client(cfg, rows)
        problems += check_equal_entries()

    with tempfile.TemporaryDirectory(prefix="tessaline-bench-") as tmp:
        for size in sizes:
            store = Store(Path(tmp) / f"store-{size}", size)
            progress(f"store of {size} results: populating in {store.root}")
            seconds = store.populate()
            progress(f"  populated in {seconds:.1f} s")
            point_at(store.root)
            problems += [f"[{size_label(size)}] {p}" for p in check_equal_store(store)]
            bench_store(store, cfg, rows)
            hit_by_size[size] = next(
                r.native
                for r in rows
                if r.size == size_label(size) and r.operation.startswith("find_simulation_result (hit")
            )
            if size == memory_size:
                progress(f"  peak memory of listing {size} results (fresh subprocesses)")
                memory = measure_memory(store.root)
            shutil.rmtree(store.root)

    if args.s3 or args.s3_only:
        problems += bench_s3(args.s3_size, cfg, s3_table)

    print()
    print("Median time per call; ratio = reference / native (higher is better for native).")
    if rows:
        print("Targets apply at the store size the issue names (10k); ID, save and tracking rows apply at any size.")
        print()
        print_table(rows)
    if s3_table:
        print()
        print("The store on S3 (moto's server on 127.0.0.1, one shared s3fs filesystem): requests per call as the")
        print("server saw them, native/reference, with the listing cache warm (after one call of the same kind)")
        print("and cold (right after invalidate_cache()); times are with the cache as the timed loop leaves it.")
        print()
        print_table(s3_table)

    print()
    print("How each operation is driven (the same way for both):")
    print("  hit / load: cycle through 30 stored records, one of each simulation type in turn; miss: identities")
    print("  never stored (every type directory is scanned); save (new): a new identity per call, its file removed")
    print("  untimed afterwards; save (overwrite): one stored identity again and again; delete: a file written")
    print("  untimed just before each call; listing floor: os.scandir + open/read + orjson.loads + model_validate")
    print("  in a plain loop, no sort; tracking: entries go to the buffer (cleared untimed between batches, never")
    print("  flushed, no network).")
    print()
    if 1_000 in hit_by_size and 100_000 in hit_by_size:
        growth = hit_by_size[100_000].median_ns / hit_by_size[1_000].median_ns
        print(
            f"find_simulation_result (hit), native, 100k vs 1k: {growth:.2f}x "
            f"(target <= 1.5x): {'met' if growth <= 1.5 else 'NOT met'}"
        )
    else:
        print("find_simulation_result (hit), native, 100k vs 1k: not measured (needs sizes 1000 and --with-100k)")

    if memory is not None:
        print()
        print(
            f"Peak memory of list_simulation_results() over {memory['native']['count']} results "
            f"(fresh subprocess each, after a warm-up listing):"
        )
        print(f"  {'':<10}  {'peak RSS delta':>15}  {'tracemalloc peak':>17}")
        for implementation in ("native", "reference"):
            m = memory[implementation]
            print(
                f"  {implementation:<10}  {fmt_bytes(m['rss_delta_bytes']):>15}"
                f"  {fmt_bytes(m['traced_peak_bytes']):>17}"
            )
        verdicts = []
        for key, what in (("rss_delta_bytes", "RSS"), ("traced_peak_bytes", "tracemalloc")):
            ref = memory["reference"][key]
            ratio = memory["native"][key] / ref if ref else float("nan")
            verdicts.append(f"{what} {ratio:.2f}x ({'met' if ratio <= 1.1 else 'NOT met'})")
        label = "" if memory_size == 10_000 else f" (measured at {memory_size} results, not 10,000)"
        print(f"  native / reference (target <= 1.1x): {', '.join(verdicts)}{label}")

    print()
    if problems:
        print("Results native vs reference: DIFFERENCES FOUND")
        for p in problems:
            print(f"  - {p}")
    else:
        print(
            "Results native vs reference: equal (IDs, find hit/miss, loaded records, listings and their order, "
            "saved files and records apart from the date, delete results, log entries apart from 'date')."
        )
    print(
        f"\nTotal time {time.perf_counter() - started:.0f} s; "
        f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
