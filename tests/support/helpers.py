"""Helpers that test modules share: `from tests.helpers import ...`.

Fixtures live in the conftest.py files; what a test calls directly lives here:
the path class that is not the standard one, realistic save arguments, the
harness that records everything a caller can see of one store operation, and
the traceback checks.
"""

from __future__ import annotations

import datetime as dt
import os
import re
import sys
import traceback
from collections.abc import Callable
from pathlib import Path, PosixPath
from typing import Any

from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters


class GeneralPath(PosixPath):
    """Not the standard class, so the store goes through the path's own methods."""


# The six identity fields, in identity order.
IDENTITY_FIELDS = (
    "component_name",
    "factory_name",
    "component_settings",
    "model_parameters",
    "hyperparameters",
    "simulation_type",
)


def save_kwargs(**overrides) -> dict:
    """The keyword arguments of a realistic save; keywords override them."""
    kwargs = {
        "component_name": "coupler",
        "factory_name": "coupler",
        "component_settings": {"length": 10.0, "gap": 0.2},
        "model_parameters": {"loss_db_cm": 2.0},
        "hyperparameters": SimulationHyperparameters(points=50, solver="sax"),
        "simulation_type": "circuit",
        "result": {"o1@0,o2@0": [0.5, 0.49, 0.48], "o1@0,o3@0": [0.5, 0.51, 0.52]},
        "wavelengths": [1.5, 1.55, 1.6],
        "execution_time_seconds": 0.125,
    }
    kwargs.update(overrides)
    return kwargs


def identity_of(kwargs: dict) -> dict:
    """The six identity fields of a set of save keyword arguments."""
    return {key: kwargs[key] for key in IDENTITY_FIELDS}


class LogRecorder:
    """Stands in for the package logger and keeps (level, text) pairs."""

    def __init__(self) -> None:
        self.records: list[tuple[str, object]] = []

    def debug(self, text: object) -> None:
        self.records.append(("debug", text))

    def warning(self, text: object) -> None:
        self.records.append(("warning", text))

    def at(self, level: str) -> list[object]:
        return [text for lvl, text in self.records if lvl == level]

    def clear(self) -> None:
        self.records.clear()


def save_find_delete_clear() -> None:
    """Save, find, delete, save again and clear one result in the store as it
    is pointed now: the calls that reach every gate of the store but S3's."""
    kwargs = save_kwargs()
    record = runvault.save_simulation_result(**kwargs)
    assert runvault.find_simulation_result(**identity_of(kwargs)) == record
    assert runvault.delete_simulation_result(record.simulation_id)
    runvault.save_simulation_result(**kwargs)
    runvault.clear_simulation_results()
    assert runvault.list_simulation_results() == []


# ---------------------------------------------------------------------------
# What a caller sees of one store operation
# ---------------------------------------------------------------------------

_events: list | None = None


def _hook(event, args):
    if _events is not None and (event == "open" or event.startswith(("os.", "pathlib."))):
        _events.append((event, args))


def listen_to_audit_events() -> None:
    """From now on `observe` records audit events too. Only in a child process:
    an audit hook stays for the life of the process."""
    sys.addaudithook(_hook)


class FixedClock(dt.datetime):
    """Every save is made at the same instant."""

    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2026, 1, 2, 3, 4, 5, 678901, tzinfo=tz)


class Normal:
    """What is seen, written the same way for stores at different roots: the
    root as <root>, the random names of temporary files as <random>."""

    def __init__(self, root) -> None:
        self.root = os.fspath(root) if isinstance(root, Path) else str(root)

    def text(self, value):
        if isinstance(value, Path):
            return ["path", self.text(str(value))]
        if isinstance(value, str):
            value = value.replace(self.root, "<root>")
            return re.sub(r"\.tsl-[0-9a-f]{16}\.tmp", ".tsl-<random>.tmp", value)
        return value

    def value(self, value):
        if isinstance(value, Path):
            return self.text(value)
        if isinstance(value, list):
            return [self.value(item) for item in value]
        if hasattr(value, "model_dump"):
            return value.model_dump(mode="json")
        return value

    def error(self, error: BaseException):
        return {
            "type": type(error).__name__,
            "errno": getattr(error, "errno", None),
            "filename": [type(getattr(error, "filename", None)).__name__, self.text(getattr(error, "filename", None))],
            "filename2": self.text(getattr(error, "filename2", None)),
            "text": self.text(str(error)),
        }

    def event(self, event, args):
        return [event, [[type(arg).__name__ if not isinstance(arg, Path) else "Path", self.text(arg)] for arg in args]]


def observe(root, call: Callable[[], Any]) -> dict:
    """Everything a caller sees of `call()` on a store at `root`: the value or
    the exception (type, errno, file names, text), the log lines, and the
    audit events once `listen_to_audit_events` has run. Saves are made at
    one fixed instant."""
    global _events
    recorder = LogRecorder()
    normal = Normal(root)
    saved = runvault.get_simulations_dir, runvault.datetime, runvault.log
    runvault.get_simulations_dir, runvault.datetime, runvault.log = (lambda: root), FixedClock, (lambda: recorder)
    events: list = []
    _events = events
    try:
        try:
            seen = {"value": normal.value(call())}
        except Exception as error:
            seen = {"error": normal.error(error)}
    finally:
        _events = None
        runvault.get_simulations_dir, runvault.datetime, runvault.log = saved
    seen["logs"] = [[level, normal.text(str(text))] for level, text in recorder.records]
    seen["events"] = [normal.event(event, args) for event, args in events]
    return seen


# ---------------------------------------------------------------------------
# Traceback entries of native functions
# ---------------------------------------------------------------------------


def traceback_entries(error: BaseException) -> list[tuple[str, str]]:
    """(function name, file name) of each traceback entry of `error`."""
    return [(frame.f_code.co_name, frame.f_code.co_filename) for frame, _ in traceback.walk_tb(error.__traceback__)]


def assert_entry_for(error: BaseException, qualified: str) -> None:
    """`error`'s traceback has an entry for the native function `qualified`."""
    entries = traceback_entries(error)
    assert any(name == qualified and filename.endswith(".cpp") for name, filename in entries), entries


def functions_run_by(call, files) -> set[str]:
    """The names of the Python functions from `files` (file names) that ran in this thread during call()."""
    called = set()

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in files:
            called.add(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return called
