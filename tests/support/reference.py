"""Plain-Python peer of the native result store and error-tracking client.

This is the code a Python developer would write for the same behaviour without
the native modules: pathlib globbing, ``json.dumps`` + ``hashlib`` for the
identity, the host's pydantic model and orjson for the records, and a dict per
log entry.  It is the baseline that ``benchmarks/run.py`` measures the native
modules against, so it is kept idiomatic and honest: nothing is cached between
calls, every module-level name is resolved the normal Python way at call time,
and nothing is slowed down on purpose.

The store part works on whatever ``get_simulations_dir()`` returns (the
benchmark rebinds that name to its temporary store, exactly as it does on the
native module).  The client part builds the same entries as
``tessaline.core.errwatch`` and buffers them under a lock; delivery is left
out, since the benchmark never sends anything.
"""

from __future__ import annotations

import hashlib
import json
import platform
import secrets
import socket
import sys
import threading
import time
import traceback
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import orjson
import tessaline
from tessaline.logger import get_logger
from tessaline.models import SimulationHyperparameters, StoredSimulationResult
from tessaline.settings import get_pdk_name, get_simulations_dir

# ---------------------------------------------------------------------------
# Result store
# ---------------------------------------------------------------------------


def compute_simulation_id(
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
) -> str:
    """Deterministic 16-hex-digit ID of a simulation's identity fields."""
    identity_data = {
        "component_name": component_name,
        "factory_name": factory_name,
        "component_settings": component_settings,
        "model_parameters": model_parameters,
        "hyperparameters": hyperparameters.model_dump(),
        "simulation_type": simulation_type,
    }
    identity_str = json.dumps(identity_data, sort_keys=True)
    return hashlib.sha256(identity_str.encode()).digest()[:8].hex()


def get_simulation_file_path(simulation_type: str, component_name: str, simulation_id: str) -> Path:
    """Path of a result file; its type directory exists afterwards."""
    type_dir = get_simulations_dir() / simulation_type
    type_dir.mkdir(parents=True, exist_ok=True)
    return type_dir / f"{component_name}_{simulation_id}.json"


def find_simulation_file(simulation_id: str) -> Path | None:
    """Find a result file by its ID in any simulation type directory."""
    simulations_dir = get_simulations_dir()
    if not simulations_dir.exists():
        return None
    for type_dir in simulations_dir.iterdir():
        if not type_dir.is_dir():
            continue
        matches = list(type_dir.glob(f"*_{simulation_id}.json"))
        if matches:
            return matches[0]
    return None


def _write_atomically(file_path: Path, data: bytes) -> None:
    if not isinstance(file_path, Path):
        # An object store (a universal_pathlib path) has no rename, and one
        # whole write is one PUT: readers see the old object or the new one.
        file_path.write_bytes(data)
        return
    # The temporary name ends in ".tmp", so no lookup or listing ever sees it.
    temporary = file_path.with_name(f".{file_path.name}.{secrets.token_hex(8)}.tmp")
    try:
        temporary.write_bytes(data)
        temporary.replace(file_path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def save_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
    result: dict[str, Any],
    wavelengths: list[float],
    execution_time_seconds: float,
    status: str = "success",
    error_message: str = "",
    pdk_version: str = "",
) -> StoredSimulationResult:
    """Save a simulation result to its file and return the stored record."""
    simulation_id = compute_simulation_id(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
    )
    file_path = get_simulation_file_path(simulation_type, component_name, simulation_id)
    stored_result = StoredSimulationResult(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
        simulation_id=simulation_id,
        pdk_name=get_pdk_name(),
        pdk_version=pdk_version,
        simulation_date=datetime.now(UTC).isoformat(),
        tessaline_version=str(tessaline.__version__),
        result=result,
        wavelengths=wavelengths,
        execution_time_seconds=float(execution_time_seconds),
        status=status,
        error_message=error_message,
    )
    data = orjson.dumps(stored_result.model_dump(), option=orjson.OPT_INDENT_2)
    _write_atomically(file_path, data)
    get_logger().debug(f"Saved simulation result: {file_path}")
    return stored_result


def load_simulation_result(simulation_id: str) -> StoredSimulationResult | None:
    """Load a simulation result by its ID, or None."""
    file_path = find_simulation_file(simulation_id)
    if file_path is None:
        return None
    if not file_path.exists():
        get_logger().warning(f"Simulation file not found: {file_path}")
        return None
    data = orjson.loads(file_path.read_bytes())
    record = StoredSimulationResult.model_validate(data)
    if record.simulation_id != simulation_id:
        get_logger().warning(f"Simulation file holds another simulation's result: {file_path}")
        return None
    return record


def _id_in_name(name: str) -> str | None:
    """The ID a result file's name carries as a save writes it, if it has that form."""
    stem = name.removesuffix(".json")
    simulation_id = stem[-16:]
    if stem == name or stem[-17:-16] != "_" or len(simulation_id) != 16:
        return None
    return simulation_id if all(c in "0123456789abcdef" for c in simulation_id) else None


def find_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
) -> StoredSimulationResult | None:
    """The cache lookup: the stored result of these identity fields, or None."""
    simulation_id = compute_simulation_id(
        component_name=component_name,
        factory_name=factory_name,
        component_settings=component_settings,
        model_parameters=model_parameters,
        hyperparameters=hyperparameters,
        simulation_type=simulation_type,
    )
    return load_simulation_result(simulation_id)


def matches_filters(
    result: StoredSimulationResult,
    component_name: str | None,
    factory_name: str | None,
    pdk_name: str | None,
    status: str | None,
) -> bool:
    """Whether a record passes the given filters (None means not filtered)."""
    if component_name is not None and result.component_name != component_name:
        return False
    if factory_name is not None and result.factory_name != factory_name:
        return False
    if pdk_name is not None and result.pdk_name != pdk_name:
        return False
    if status is not None and result.status != status:
        return False
    return True


def list_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    pdk_name: str | None = None,
    status: str | None = None,
) -> list[StoredSimulationResult]:
    """Every readable stored result that passes the filters, newest first."""
    simulations_dir = get_simulations_dir()
    if not simulations_dir.exists():
        return []
    results: list[StoredSimulationResult] = []
    if simulation_type is not None:
        type_dirs = [simulations_dir / simulation_type]
    else:
        type_dirs = [d for d in simulations_dir.iterdir() if d.is_dir()]
    for type_dir in type_dirs:
        if not type_dir.exists():
            continue
        for file_path in type_dir.glob("*.json"):
            try:
                data = orjson.loads(file_path.read_bytes())
                result = StoredSimulationResult.model_validate(data)
                named_id = _id_in_name(file_path.name)
                another = named_id is not None and result.simulation_id != named_id
                if not another and matches_filters(result, component_name, factory_name, pdk_name, status):
                    results.append(result)
            except Exception:
                get_logger().warning(f"Failed to parse simulation file: {file_path}")
                continue
            if another:
                get_logger().warning(f"Simulation file holds another simulation's result: {file_path}")
    results.sort(key=lambda r: r.simulation_date, reverse=True)
    return results


def delete_simulation_result(simulation_id: str) -> bool:
    """Delete the result file of an ID; whether one was deleted."""
    file_path = find_simulation_file(simulation_id)
    if file_path is None or not file_path.exists():
        return False
    file_path.unlink()
    get_logger().debug(f"Deleted simulation file: {file_path}")
    return True


# ---------------------------------------------------------------------------
# Error-tracking client (entries and buffer; no delivery)
# ---------------------------------------------------------------------------

SERVICE = "tessaline-server"
SOURCE = "python"
MAX_BUFFER_SIZE = 50
MAX_PAYLOAD_ITEMS = 50

_enabled = False
_env = "unknown"
_version = ""
_buffer: list[dict[str, Any]] = []
_buffer_lock = threading.Lock()


def _now_ms() -> int:
    return int(time.time() * 1000)


def _normalize_error(error: Exception | str) -> dict[str, str]:
    if isinstance(error, Exception):
        return {
            "kind": type(error).__name__,
            "message": str(error),
            "stack": "".join(traceback.format_exception(error)),
        }
    if isinstance(error, str):
        return {"kind": "Error", "message": error, "stack": ""}
    return {"kind": "Error", "message": str(error), "stack": ""}


def _enqueue(entry: dict[str, Any]) -> None:
    with _buffer_lock:
        _buffer.append(entry)
        should_flush = len(_buffer) >= MAX_BUFFER_SIZE
    if should_flush:
        _flush()


def _flush() -> None:
    # Takes the oldest batch off the buffer like the real client; the benchmark
    # keeps the buffer below MAX_BUFFER_SIZE, and this peer never sends anything.
    with _buffer_lock:
        if not _buffer:
            return
        del _buffer[:MAX_PAYLOAD_ITEMS]


def track_error(error: Exception | str, context: dict[str, Any] | None = None) -> None:
    """Record an error (an exception or a text) as a log entry."""
    if not _enabled:
        return
    ctx = context or {}
    err = _normalize_error(error)
    entry = {
        "message": err["message"] or "Unknown error",
        "status": "error",
        "service": SERVICE,
        "ddsource": SOURCE,
        "ddtags": f"env:{_env},version:{_version}",
        "hostname": f"tsl-server-{socket.gethostname()}",
        "date": _now_ms(),
        "error": {"kind": err["kind"], "message": err["message"], "stack": err["stack"]},
        "context": {
            "server_version": _version,
            "python_version": platform.python_version(),
            "os_platform": sys.platform,
            "os_release": platform.release(),
            **ctx,
        },
    }
    _enqueue(entry)


def track_warning(message: str, context: dict[str, Any] | None = None) -> None:
    """Record a warning text as a log entry."""
    if not _enabled:
        return
    ctx = context or {}
    entry = {
        "message": message,
        "status": "warn",
        "service": SERVICE,
        "ddsource": SOURCE,
        "ddtags": f"env:{_env},version:{_version}",
        "hostname": f"tsl-server-{socket.gethostname()}",
        "date": _now_ms(),
        "context": {
            "server_version": _version,
            "python_version": platform.python_version(),
            **ctx,
        },
    }
    _enqueue(entry)
