"""What the whole suite knows: the native modules and their functions, the
build's switches, and the features a test may need."""

from __future__ import annotations

import importlib.util
import multiprocessing
import os
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
SANITIZED = os.environ.get("TESSALINE_SANITIZE") == "1"


def load_example(name: str):
    """The script examples/<name>.py as a module, left out of sys.modules.

    An example is a script, not a package: the objects a Dask example hands
    to its workers are then pickled by value, as when it runs on its own.
    """
    spec = importlib.util.spec_from_file_location(name, REPOSITORY / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Dump:
    """Stands in for a model: `model_dump()` gives the value it was made with."""

    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return self.value


RUNVAULT = "tessaline.core.runvault"
ERRWATCH = "tessaline.core.errwatch"

# The client's settings and state, in the order its namespace binds them.
ERRWATCH_STATE_NAMES = (
    "CLIENT_TOKEN",
    "INTAKE_URL",
    "SERVICE",
    "SOURCE",
    "FLUSH_INTERVAL_S",
    "MAX_BUFFER_SIZE",
    "MAX_PAYLOAD_ITEMS",
    "_enabled",
    "_env",
    "_version",
    "_buffer",
    "_buffer_lock",
    "_flush_timer",
)

# module: {function: (__defaults__, __kwdefaults__)}
FUNCTIONS = {
    RUNVAULT: {
        "_compute_simulation_id": (None, None),
        "get_simulation_file_path": (None, None),
        "_find_simulation_file": (None, None),
        "save_simulation_result": (None, {"status": "success", "error_message": "", "pdk_version": ""}),
        "load_simulation_result": (None, None),
        "find_simulation_result": (None, None),
        "_matches_filters": (None, None),
        "list_simulation_results": (
            None,
            dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name", "status"]),
        ),
        "delete_simulation_result": (None, None),
        "clear_simulation_results": (
            None,
            dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name"]),
        ),
    },
    ERRWATCH: {
        "init": (None, None),
        "shutdown": (None, None),
        "track_error": ((None,), None),
        "track_warning": ((None,), None),
        "_resolve_environment": (None, None),
        "_normalize_error": (None, None),
        "_now_ms": (None, None),
        "_enqueue": (None, None),
        "_flush": (None, None),
        "_start_periodic_flush": (None, None),
        "_stop_periodic_flush": (None, None),
    },
}


def _switched_on(variable: str) -> bool:
    """An environment switch as pyproject.toml's build overrides read it."""
    return os.environ.get(variable, "").strip().lower() in {"1", "true", "yes", "on", "y"}


# What the tests that need them skip: the portable build (tools/dev.sh
# portable) has no native file calls; the plain-paths switch, read by the
# modules at import by this same rule, keeps every fast path closed.
PORTABLE_FILES = _switched_on("TESSALINE_PORTABLE_FILES")
PLAIN_PATHS = _switched_on("TESSALINE_PLAIN_PATHS")


def _native_files_missing() -> str | None:
    if os.name != "posix":
        return "the store's native file calls, which exist on POSIX only"
    if PORTABLE_FILES:
        return "the store's native file calls, which this build leaves out (TESSALINE_PORTABLE_FILES)"
    if PLAIN_PATHS:
        return "the store's native file calls, which TESSALINE_PLAIN_PATHS keeps closed"
    return None


# What a test may need of the platform or of the build, and the reason it gives
# when it skips without it: `@pytest.mark.needs("fork", "posix")`. A test about
# a fast path needs "fast_paths": it has no plain row (tests/conftest.py), and
# skips where TESSALINE_PLAIN_PATHS closed the fast paths for the process.
NEEDS = {
    "posix": (os.name == "posix", "POSIX file modes, owners and symbolic links"),
    "fork": ("fork" in multiprocessing.get_all_start_methods(), "processes started by fork"),
    "native_files": (_native_files_missing() is None, _native_files_missing() or ""),
    "fast_paths": (not PLAIN_PATHS, "a fast path, which TESSALINE_PLAIN_PATHS keeps closed"),
}
