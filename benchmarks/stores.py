"""The benchmark's data: realistic stored records, a populated temporary store,
the listing floor (what any listing has to do), and the wiring that points both
implementations at one store and one tracking set-up."""

from __future__ import annotations

import gc
import hashlib
import json
import logging
import math
import os
import random
import sys
import time
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

import orjson
import tessaline
from tessaline.core import errwatch, runvault
from tessaline.models import SimulationHyperparameters, StoredSimulationResult
from tessaline.settings import get_pdk_name

# The plain-Python peer is part of this clone's test support package
# (tests/support/reference.py). Every benchmark imports this module before it,
# so this is the one place that puts the clone on the path.
REPOSITORY = str(Path(__file__).resolve().parent.parent)
if REPOSITORY not in sys.path:
    sys.path.insert(1, REPOSITORY)

from tests.support import reference  # noqa: E402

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


def listing_floor_held(root: Path, component_name: str | None = None) -> list[StoredSimulationResult]:
    """The floor with full collections held off for the loop, as the native listing holds them."""
    young, middle, oldest = gc.get_threshold()
    gc.set_threshold(young, middle, 2**31 - 1)
    try:
        return listing_floor(root, component_name)
    finally:
        gc.set_threshold(*gc.get_threshold()[:2], oldest)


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
