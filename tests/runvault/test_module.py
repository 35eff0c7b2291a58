"""The store module as a whole: namespace, import behaviour, instances, tracebacks."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import typing

import pytest
import tessaline
import tessaline.core.lazy
import tessaline.models
from tessaline.core import runvault

from tests.support.helpers import assert_entry_for
from tests.support.suite import FUNCTIONS as ALL_FUNCTIONS
from tests.support.suite import RUNVAULT, Dump

FUNCTIONS = list(ALL_FUNCTIONS[RUNVAULT])

NAMESPACE = [
    "hashlib",
    "json",
    "UTC",
    "datetime",
    "Path",
    "TYPE_CHECKING",
    "Any",
    "SimulationHyperparameters",
    "SimulationStatus",
    "StoredSimulationResult",
    "lazy_import",
    "orjson",
    "__version__",
    "log",
    "get_build_dir",
    "get_pdk_name",
    "get_simulations_dir",
    *FUNCTIONS,
    "__test__",
]

STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

MODULE_DOC = (
    "Simulation results storage API.\n"
    "\n"
    "This module provides functions for storing, retrieving, and managing\n"
    "simulation results with full reproducibility metadata.\n"
)


def test_namespace_holds_its_names_in_import_order(tmp_path):
    # A fresh process: tests here delete and restore names, which moves them.
    done = _run_python(
        f"""
        import tessaline.core.runvault as rv
        print([n for n in vars(rv) if n not in {sorted(STANDARD_ATTRIBUTES)!r}])
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(NAMESPACE)
    assert runvault.__doc__ == MODULE_DOC
    assert runvault.__name__ == "tessaline.core.runvault"
    assert runvault.__package__ == "tessaline.core"
    assert runvault.__file__ == runvault.__spec__.origin


def test_namespace_binds_the_standard_and_host_objects():
    assert runvault.hashlib is hashlib
    assert runvault.json is json
    assert runvault.UTC is dt.UTC
    assert runvault.datetime is dt.datetime
    assert runvault.Path is pathlib.Path
    assert runvault.TYPE_CHECKING is False
    assert runvault.Any is typing.Any
    assert runvault.SimulationHyperparameters is tessaline.models.SimulationHyperparameters
    assert runvault.SimulationStatus is tessaline.models.SimulationStatus
    assert runvault.StoredSimulationResult is tessaline.models.StoredSimulationResult
    assert runvault.lazy_import is tessaline.core.lazy.lazy_import
    assert type(runvault.__test__) is dict and runvault.__test__ == {}
    assert "SerializedSimulationResult" not in vars(runvault)
    assert "SimulationType" not in vars(runvault)


def test_host_bindings_are_lazy_proxies_of_the_right_targets():
    assert repr(runvault.orjson) == "<lazy module 'orjson'>"
    proxies = {
        "__version__": "<lazy tessaline.__version__>",
        "log": "<lazy tessaline.logger.get_logger>",
        "get_build_dir": "<lazy tessaline.settings.get_build_dir>",
        "get_pdk_name": "<lazy tessaline.settings.get_pdk_name>",
        "get_simulations_dir": "<lazy tessaline.settings.get_simulations_dir>",
    }
    for name, text in proxies.items():
        assert repr(getattr(runvault, name)) == text
    import orjson

    assert runvault.orjson.dumps is orjson.dumps
    assert str(runvault.__version__) == tessaline.__version__


def _run_python(code: str, tmp_path, **env) -> subprocess.CompletedProcess:
    environment = {**os.environ, "TESSALINE_SIMULATIONS_DIR": str(tmp_path / "sims"), **env}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_import_loads_no_lazy_target_starts_no_thread_and_creates_no_file(tmp_path):
    done = _run_python(
        """
        import sys, threading
        import tessaline.core.runvault
        print(sorted(m for m in ("orjson", "tessaline.logger", "tessaline.settings") if m in sys.modules))
        print(threading.active_count())
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["[]", "1"]
    assert not (tmp_path / "sims").exists()


def test_a_failed_import_starts_over_on_the_next_attempt(tmp_path):
    done = _run_python(
        """
        import sys, types
        sys.modules["tessaline.models"] = None
        try:
            import tessaline.core.runvault
        except ImportError as exc:
            print("first:", type(exc).__name__)
        sys.modules["tessaline.models"] = types.ModuleType("tessaline.models")
        try:
            import tessaline.core.runvault
        except ImportError as exc:
            print("second:", exc)
        del sys.modules["tessaline.models"]
        import tessaline.core.runvault as rv
        print("third:", rv.StoredSimulationResult.__module__, "tessaline.core.runvault" in sys.modules)
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "first: ModuleNotFoundError"
    assert lines[1] == "second: cannot import name SimulationHyperparameters"
    assert lines[2] == "third: tessaline.models True"


@pytest.mark.backends("native", reason="tracebacks do not depend on the store")
def test_body_error_carries_entries_for_each_module_function_it_left(store, monkeypatch):
    def broken(simulation_id):
        raise LookupError("lookup failed")

    monkeypatch.setattr(runvault, "_find_simulation_file", broken)
    with pytest.raises(LookupError) as info:
        runvault.load_simulation_result("0123456789abcdef")
    assert_entry_for(info.value, "tessaline.core.runvault.load_simulation_result")

    with pytest.raises(LookupError) as info:
        runvault.find_simulation_result(
            component_name="c",
            factory_name="f",
            component_settings={},
            model_parameters={},
            hyperparameters=Dump({}),
            simulation_type="t",
        )
    assert_entry_for(info.value, "tessaline.core.runvault.find_simulation_result")
    assert_entry_for(info.value, "tessaline.core.runvault.load_simulation_result")


class TestLateBinding:
    """Every name a function uses is looked up in the namespace when it is used."""

    def test_replaced_simulations_dir_moves_every_function(self, tmp_path, monkeypatch, save_kwargs):
        first, second = tmp_path / "one", tmp_path / "two"
        where = [first]
        monkeypatch.setattr(runvault, "get_simulations_dir", lambda: where[0])
        record = runvault.save_simulation_result(**save_kwargs())
        assert runvault.load_simulation_result(record.simulation_id) == record

        where[0] = second
        assert runvault.load_simulation_result(record.simulation_id) is None
        assert runvault.list_simulation_results() == []
        assert runvault.delete_simulation_result(record.simulation_id) is False
        assert runvault.get_simulation_file_path("t", "c", "i").parent == second / "t"

        where[0] = first
        assert runvault.clear_simulation_results() == 1
