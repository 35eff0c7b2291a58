"""The plain twin keeps every gate and kept lookup of the store closed.

The same operations open every gate they reach on the fast twin and none on
the plain one, read from the gates' own state. tests/test_plain_paths_switch.py
shows the same of TESSALINE_PLAIN_PATHS=1 in a process of its own.
"""

from __future__ import annotations

import os

import pytest
from tessaline.core import runvault

from tests.support.helpers import identity_of, save_find_delete_clear, save_kwargs
from tests.support.suite import PORTABLE_FILES
from tests.support.twins import open_gates

NATIVE_FILES = os.name == "posix" and not PORTABLE_FILES


def save_find_delete_clear_at(monkeypatch, root) -> None:
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    save_find_delete_clear()


def test_the_plain_twin_keeps_every_gate_closed(monkeypatch, tmp_path, twin):
    upath = pytest.importorskip("upath")
    runvault._compute_simulation_id(**identity_of(save_kwargs()))
    save_find_delete_clear_at(monkeypatch, tmp_path / "simulations")
    save_find_delete_clear_at(monkeypatch, upath.UPath(f"memory://{tmp_path.name}/simulations"))

    gates = open_gates(runvault)
    reached = {"identity", "own_lookup", "own_removal", "fspath"}
    reached |= {"local_path"} if NATIVE_FILES else set()
    assert {name: gates[name] for name in reached} == dict.fromkeys(reached, twin == "fast")
    if twin == "plain":
        assert not any(gates.values()), gates


@pytest.mark.s3
def test_the_plain_twin_keeps_the_s3_gate_closed(monkeypatch, s3_bucket_root, twin):
    save_find_delete_clear_at(monkeypatch, s3_bucket_root())
    assert open_gates(runvault)["s3_requests"] is (twin == "fast")
