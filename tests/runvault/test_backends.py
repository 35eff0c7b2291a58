"""Which backend a root gets, and the answers every backend owes alike, on
the rows of the backend table (tests/support/backends.py, STORE_BACKENDS).

Saves on every local root, whatever path class reaches it, go through a
temporary file renamed over the result; and the cache lookup answers what a
load by ID answers whenever the identity's own file is not there, also on
roots whose checks raise.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from tessaline.core import runvault

from tests.support.backends import BACKENDS, STORE_BACKENDS
from tests.support.helpers import GeneralPath, functions_run_by, observe
from tests.support.suite import NEEDS

LOCAL_ROOTS = [row.name for row in STORE_BACKENDS if row.local]


def test_a_standard_local_root_takes_the_native_scans_where_this_build_has_them(tmp_path, twin):
    """No pathlib method runs: the directories are read natively (the audit
    events fire all the same). A build without the native calls, or with every
    fast path closed, runs pathlib's methods as for any other path class."""
    root = tmp_path / "simulations"
    (root / "circuit").mkdir(parents=True)
    (root / "circuit" / "coupler_0d7508e12ca9acfd.json").write_bytes(b"{}")

    # pathlib is one module on 3.12 and a package (pathlib._local, pathlib._abc) on 3.13.
    pathlib_files = {
        module.__file__
        for name, module in list(sys.modules.items())
        if (name == "pathlib" or name.startswith("pathlib.")) and getattr(module, "__file__", None)
    }

    def pathlib_functions_run_by(call):
        return functions_run_by(call, pathlib_files)

    def pathlib_calls(path):
        def scans():
            runvault._find_simulation_file("ffffffffffffffff")
            runvault.list_simulation_results()

        observe(path, scans)  # first use may import modules
        return pathlib_functions_run_by(lambda: observe(path, scans))

    def direct_use():
        general = GeneralPath(root)
        general.exists()
        for type_dir in general.iterdir():
            type_dir.is_dir()
            for file in type_dir.glob("*.json"):
                file.read_bytes()

    # The file-system functions this version's pathlib runs for those methods.
    candidates = {"exists", "is_dir", "iterdir", "glob", "read_bytes", "stat", "open", "_scandir", "select_from"}
    file_methods = candidates & pathlib_functions_run_by(direct_use)
    assert file_methods >= {"exists", "is_dir", "iterdir", "glob", "read_bytes"}
    assert pathlib_calls(GeneralPath(root)) >= file_methods - {"exists"}
    if NEEDS["native_files"][0] and twin == "fast":
        assert not pathlib_calls(root) & file_methods
    else:
        assert pathlib_calls(root) >= file_methods - {"exists"}


@pytest.mark.backends(*LOCAL_ROOTS, reason="a save through a temporary file, on every local root")
def test_every_local_root_saves_through_a_renamed_temporary_file(store, save_kwargs, logs):
    first = runvault.save_simulation_result(**save_kwargs())
    result = Path(os.fspath(store), "circuit", f"coupler_{first.simulation_id}.json")
    before = result.stat().st_ino
    again = runvault.save_simulation_result(**save_kwargs(execution_time_seconds=2.0))
    # A new file took the old one's name (a write in place keeps the inode):
    # readers saw one whole file or the other, and no temporary file is left.
    assert result.stat().st_ino != before
    assert os.listdir(result.parent) == [result.name]
    assert runvault.load_simulation_result(first.simulation_id) == again


# Local roots under a folder whose name the file system cannot hold: with a
# NUL, or a lone surrogate that no encoding takes.
UNNAMEABLE = {"NUL": "x\0y", "not encodable": "x\ud800"}


@pytest.mark.parametrize("piece", UNNAMEABLE.values(), ids=UNNAMEABLE.keys())
@pytest.mark.parametrize("name", LOCAL_ROOTS)
def test_the_cache_lookup_answers_what_loading_answers_on_a_root_whose_checks_raise(
    name, piece, request, tmp_path, monkeypatch, save_kwargs, identity, logs
):
    root = BACKENDS[name].make(request, tmp_path / piece)
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    simulation_id = runvault._compute_simulation_id(**identity(save_kwargs()))
    loaded = runvault.load_simulation_result(simulation_id)
    assert runvault.find_simulation_result(**identity(save_kwargs())) == loaded
    assert loaded is None
