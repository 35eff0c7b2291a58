"""The table of both native modules' functions, for the tests of the binding
layer they share: every function object, argument check, name lookup and
module lifecycle step is made by the same code in each module."""

from __future__ import annotations

import importlib
from types import SimpleNamespace

import pytest

RUNVAULT = "tessaline.core.runvault"
ERRWATCH = "tessaline.core.errwatch"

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

TABLE = [(module, name) for module, names in FUNCTIONS.items() for name in names]


def short(module: str) -> str:
    return module.rpartition(".")[2]


@pytest.fixture(params=list(FUNCTIONS), ids=short)
def native_module(request):
    """Each native module in turn."""
    return importlib.import_module(request.param)


@pytest.fixture(params=TABLE, ids=[f"{short(module)}.{name}" for module, name in TABLE])
def native_function(request):
    """Each function of both modules: the object, its module, and its expected defaults."""
    module_name, name = request.param
    module = importlib.import_module(module_name)
    defaults, kwdefaults = FUNCTIONS[module_name][name]
    return SimpleNamespace(
        module=module,
        module_name=module_name,
        name=name,
        function=module.__dict__[name],
        defaults=defaults,
        kwdefaults=kwdefaults,
    )
