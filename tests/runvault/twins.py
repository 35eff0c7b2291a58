"""Run one store operation on both twins and record everything a caller can see.

The native twin is a standard `pathlib.PosixPath` root; the plain twin is the
same directory through a `PosixPath` subclass, which makes the store use the
path's own methods. What is recorded: the return value, the exception (type,
errno, filename, filename2, text), the logger lines and the audit events, with
the root and the random temporary file names written the same way for both.
Audit hooks cannot be removed, and a dropped privilege cannot be taken back:
`in_child` runs the comparison in a forked child and sends the records back.
"""

from __future__ import annotations

import datetime as dt
import json
import os
import re
import sys
import tempfile
import traceback
from pathlib import Path, PosixPath

from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

NOBODY = 65534


class GeneralPath(PosixPath):
    """Not the standard class, so the store uses the path's own methods."""


class FixedClock(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2026, 1, 2, 3, 4, 5, 678901, tzinfo=tz)


def save_kwargs(**overrides) -> dict:
    kwargs = {
        "component_name": "coupler",
        "factory_name": "coupler",
        "component_settings": {"length": 10.0, "gap": 0.2},
        "model_parameters": {"loss_db_cm": 2.0},
        "hyperparameters": SimulationHyperparameters(points=50, solver="sax"),
        "simulation_type": "circuit",
        "result": {"o1@0,o2@0": [0.5, 0.49]},
        "wavelengths": [1.5, 1.55],
        "execution_time_seconds": 0.125,
    }
    kwargs.update(overrides)
    return kwargs


def identity(kwargs: dict) -> dict:
    keys = (
        "component_name",
        "factory_name",
        "component_settings",
        "model_parameters",
        "hyperparameters",
        "simulation_type",
    )
    return {key: kwargs[key] for key in keys}


SAVED_ID = runvault._compute_simulation_id(**identity(save_kwargs()))

# Each operation as it is called on a store, by name.
OPERATIONS = {
    "lookup": lambda: runvault._find_simulation_file(SAVED_ID),
    "load": lambda: runvault.load_simulation_result(SAVED_ID),
    "find": lambda: runvault.find_simulation_result(**identity(save_kwargs())),
    "list": lambda: runvault.list_simulation_results(),
    "list one type": lambda: runvault.list_simulation_results(simulation_type="circuit"),
    "delete": lambda: runvault.delete_simulation_result(SAVED_ID),
    "clear": lambda: runvault.clear_simulation_results(),
    "save": lambda: runvault.save_simulation_result(**save_kwargs()),
    "path": lambda: runvault.get_simulation_file_path("new-type", "coupler", SAVED_ID),
}
STORE_OPERATIONS = list(OPERATIONS)
# Type filters that saving would refuse: they name no type directory.
REFUSED_TYPES = ["..", ".", "", "/", "/tmp", "a/b", "a\\b", "a\0b"]
for _refused in REFUSED_TYPES:
    OPERATIONS[f"list type {_refused!r}"] = lambda t=_refused: runvault.list_simulation_results(simulation_type=t)
    OPERATIONS[f"clear type {_refused!r}"] = lambda t=_refused: runvault.clear_simulation_results(simulation_type=t)


class Logs:
    def __init__(self) -> None:
        self.lines: list[tuple[str, str]] = []

    def debug(self, text) -> None:
        self.lines.append(("debug", str(text)))

    def warning(self, text) -> None:
        self.lines.append(("warning", str(text)))


_events: list | None = None


def _hook(event, args):
    if _events is not None and (event == "open" or event.startswith(("os.", "pathlib."))):
        _events.append((event, args))


def listen_to_audit_events() -> None:
    """Only in a child process: the hook stays for the life of the process."""
    sys.addaudithook(_hook)


class Normal:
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


def observe(root, operation: str) -> dict:
    """Everything a caller sees of one operation on a store at `root`."""
    global _events
    logs = Logs()
    normal = Normal(root)
    saved = runvault.get_simulations_dir, runvault.log, runvault.datetime
    runvault.get_simulations_dir, runvault.log, runvault.datetime = (lambda: root), (lambda: logs), FixedClock
    events: list = []
    _events = events
    try:
        try:
            seen = {"value": normal.value(OPERATIONS[operation]())}
        except Exception as error:
            seen = {"error": normal.error(error)}
    finally:
        _events = None
        runvault.get_simulations_dir, runvault.log, runvault.datetime = saved
    seen["logs"] = [[level, normal.text(text)] for level, text in logs.lines]
    seen["events"] = [normal.event(event, args) for event, args in events]
    return seen


def warm_up() -> None:
    """First calls import modules lazily (which opens and lists files): not part of any operation."""
    with tempfile.TemporaryDirectory() as scratch:
        for operation in OPERATIONS:
            observe(Path(scratch) / "warm", operation)
            observe(GeneralPath(scratch) / "warm", operation)


def scratch_directory() -> Path:
    """A directory any user can reach."""
    base = Path(tempfile.mkdtemp(prefix="tsl-twins-", dir="/tmp"))
    base.chmod(0o755)
    return base


def in_child(body, *, user: int | None = None, audit: bool = True):
    """body() in a forked child (as `user` once body's setup is done), its JSON-able result back."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            if audit:
                listen_to_audit_events()
            warm_up()
            payload = {"result": body(lambda: drop_privileges(user))}
        except BaseException:
            payload = {"crash": traceback.format_exc()}
            status = 1
        with os.fdopen(write_end, "w") as out:
            json.dump(payload, out)
        os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as incoming:
        text = incoming.read()
    _, status = os.waitpid(pid, 0)
    assert text, f"the child died (wait status {status})"
    payload = json.loads(text)
    assert "crash" not in payload, payload.get("crash")
    return payload["result"]


def drop_privileges(user: int | None) -> None:
    if user is not None:
        os.setgroups([])
        os.setgid(user)
        os.setuid(user)


def can_drop_privileges() -> bool:
    return hasattr(os, "fork") and os.geteuid() == 0


def files_under(root: Path) -> dict:
    """Every file below `root` with its size, as far as it can be seen."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = Path(directory, name)
            try:
                found[str(path.relative_to(root))] = path.stat().st_size
            except OSError:
                found[str(path.relative_to(root))] = None
    return found


def twins(setup, operation: str, *, user: int | None = None, before=None, child: bool = True):
    """Both twins of `operation`, each on its own fresh store made by setup(root).

    Gives {"native": seen, "plain": seen}, each with "files" after the call."""

    def body(drop):
        base = scratch_directory()
        roots = {}
        for twin in ("native", "plain"):
            root = base / twin / "simulations"
            root.parent.mkdir()
            root.parent.chmod(0o755)
            setup(root)
            roots[twin] = root if twin == "native" else GeneralPath(root)
        drop()
        if before is not None:
            before()
        seen = {twin: observe(root, operation) for twin, root in roots.items()}
        for twin, root in roots.items():
            seen[twin]["files"] = {Normal(root).text(k): v for k, v in files_under(Path(root)).items()}
        return {"base": str(base), "seen": seen}

    try:
        outcome = in_child(body, user=user) if child else body(lambda: None)
    finally:
        pass
    remove_tree(Path(outcome["base"]))
    return outcome["seen"]


def remove_tree(base: Path) -> None:
    import shutil

    for directory, _, _ in os.walk(base):
        os.chmod(directory, 0o755)
    shutil.rmtree(base)
