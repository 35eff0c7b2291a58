"""Which backend a root gets, and the answers every backend owes alike.

Saves on every local root, whatever path class reaches it, go through a
temporary file renamed over the result; and the cache lookup answers what a
load by ID answers whenever the identity's own file is not there, also on
roots whose checks raise.
"""

from __future__ import annotations

import os
from pathlib import Path, PosixPath

import pytest
from tessaline.core import runvault

upath = pytest.importorskip("upath")


class SubclassPath(PosixPath):
    """Not the standard class: the store goes through its own methods."""


LOCAL_ROOTS = {
    "native": lambda base: base,
    "subclass": lambda base: SubclassPath(base),
    "file url": lambda base: upath.UPath(f"file://{base}"),
    "local url": lambda base: upath.UPath(f"local://{base}"),
}


@pytest.mark.parametrize("make_root", LOCAL_ROOTS.values(), ids=LOCAL_ROOTS.keys())
def test_every_local_root_saves_through_a_renamed_temporary_file(make_root, tmp_path, monkeypatch, save_kwargs, logs):
    root = make_root(tmp_path / "simulations")
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    first = runvault.save_simulation_result(**save_kwargs())
    result = Path(os.fspath(root), "circuit", f"coupler_{first.simulation_id}.json")
    before = result.stat().st_ino
    again = runvault.save_simulation_result(**save_kwargs(execution_time_seconds=2.0))
    # A new file took the old one's name (a write in place keeps the inode):
    # readers saw one whole file or the other, and no temporary file is left.
    assert result.stat().st_ino != before
    assert os.listdir(result.parent) == [result.name]
    assert runvault.load_simulation_result(first.simulation_id) == again


def unnameable_roots(base: Path) -> dict:
    return {
        "file url with NUL": upath.UPath(f"file://{base}/x\0y"),
        "local url with NUL": upath.UPath(f"local://{base}/x\0y"),
        "native with NUL": base / "x\0y",
        "subclass with NUL": SubclassPath(base, "x\0y"),
        "native, not encodable": base / "x\ud800",
        "file url, not encodable": upath.UPath(f"file://{base}/x\ud800"),
    }


@pytest.mark.parametrize("name", list(unnameable_roots(Path("/"))))
def test_the_cache_lookup_answers_what_loading_answers_on_a_root_whose_checks_raise(
    name, tmp_path, monkeypatch, save_kwargs, identity, logs
):
    root = unnameable_roots(tmp_path)[name]
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    simulation_id = runvault._compute_simulation_id(**identity(save_kwargs()))
    loaded = runvault.load_simulation_result(simulation_id)
    assert runvault.find_simulation_result(**identity(save_kwargs())) == loaded
    assert loaded is None
