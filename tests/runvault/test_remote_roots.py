"""A store whose root is not a local path: a universal_pathlib `memory://` root.

Such a path has no rename of its own; one whole `write_bytes` is its save.
"""

from __future__ import annotations

import uuid

import pytest
from tessaline.core import runvault

upath = pytest.importorskip("upath")


@pytest.fixture
def memory_root(monkeypatch):
    root = upath.UPath(f"memory://tessaline-{uuid.uuid4().hex}/simulations")
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    yield root
    if root.exists():
        root.fs.rm(root.path, recursive=True)


def test_every_operation_works_on_a_memory_root(memory_root, logs, save_kwargs, identity):
    assert runvault.list_simulation_results() == []
    assert runvault._find_simulation_file("0d7508e12ca9acfd") is None

    first = runvault.save_simulation_result(**save_kwargs())
    second = runvault.save_simulation_result(**save_kwargs(simulation_type="mode", component_name="mmi"))
    path = memory_root / "circuit" / f"coupler_{first.simulation_id}.json"
    assert logs.at("debug") == [
        f"Saved simulation result: {path}",
        f"Saved simulation result: {memory_root / 'mode' / f'mmi_{second.simulation_id}.json'}",
    ]
    # One write of the result file, nothing else beside it.
    assert [p.name for p in (memory_root / "circuit").iterdir()] == [path.name]

    assert runvault.find_simulation_result(**identity(save_kwargs())) == first
    assert runvault.load_simulation_result(first.simulation_id) == first
    assert str(runvault._find_simulation_file(first.simulation_id)) == str(path)
    assert {r.simulation_id for r in runvault.list_simulation_results()} == {first.simulation_id, second.simulation_id}
    assert runvault.list_simulation_results(simulation_type="mode") == [second]

    # Saving the same identity again replaces the file.
    again = runvault.save_simulation_result(**save_kwargs(execution_time_seconds=9.0))
    assert runvault.load_simulation_result(first.simulation_id) == again

    logs.clear()
    assert runvault.delete_simulation_result(first.simulation_id) is True
    assert logs.at("debug") == [f"Deleted simulation file: {path}"]
    assert runvault.delete_simulation_result(first.simulation_id) is False
    assert runvault.clear_simulation_results() == 1
    assert runvault.list_simulation_results() == []
