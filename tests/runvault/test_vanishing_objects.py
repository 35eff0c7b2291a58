"""A result removed by another thread while the store reads around it is gone,
as if it had gone just before: not listed, not counted, not loaded, and no
error, on every backend and both twins.

On memory://, fsspec's listing (ls) and description (info) read the store's
dict entry by entry, and an entry removed between two of those reads raised
KeyError out of them: six threads saving and clearing one root made
`clear_simulation_results` raise `KeyError: '/<root>/circuit/<name>.json'`.
The store asks such a call again, which answers without the removed object.
On a local folder, a file removed between the existence test and the read
raised the read's FileNotFoundError out of a load; it now loads as absent,
as an object store's single GET answers it. tests/test_thread_stress.py runs
the same races for real, with eight threads.
"""

from __future__ import annotations

import os
import sys

import pytest
from tessaline.core import runvault

from tests.support.helpers import identity_of


class VanishingStore(dict):
    """fsspec's memory store as another thread changes it: the entry `key` is
    removed the moment a reader first looks it up, after it listed the keys."""

    def __init__(self, entries, key):
        super().__init__(entries)
        self.key = key

    def __getitem__(self, key):
        if key == self.key:
            self.key = None
            del self[key]
        return super().__getitem__(key)


@pytest.fixture
def three_saved(store, logs, save_kwargs):
    """Three results; the second is the one that vanishes."""
    saved = [runvault.save_simulation_result(**save_kwargs(component_name=name)) for name in ("a", "b", "c")]
    logs.clear()
    return [save_kwargs(component_name=name) for name in ("a", "b", "c")], saved


@pytest.fixture
def vanishing(store, monkeypatch, three_saved):
    """Makes the second result vanish under the next reader of memory://'s store."""
    from fsspec.implementations.memory import MemoryFileSystem

    kwargs, saved = three_saved
    [key] = [k for k in MemoryFileSystem.store if k.endswith(f"{store.path}/circuit/b_{saved[1].simulation_id}.json")]
    monkeypatch.setattr(MemoryFileSystem, "store", VanishingStore(MemoryFileSystem.store, key))
    return kwargs, saved


OPERATIONS = {
    "list": (lambda kwargs, saved: {r.simulation_id for r in runvault.list_simulation_results()}, "a c"),
    "clear": (lambda kwargs, saved: runvault.clear_simulation_results(), 2),
    "delete": (lambda kwargs, saved: runvault.delete_simulation_result(saved[1].simulation_id), False),
    "load": (lambda kwargs, saved: runvault.load_simulation_result(saved[1].simulation_id), None),
    "find": (lambda kwargs, saved: runvault.find_simulation_result(**identity_of(kwargs[1])), None),
}


@pytest.mark.backends("memory", reason="fsspec's memory store lists and describes its dict entry by entry")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_object_removed_while_memory_lists_it_is_gone(vanishing, logs, operation):
    kwargs, saved = vanishing
    run, expected = OPERATIONS[operation]
    if expected == "a c":
        expected = {saved[0].simulation_id, saved[2].simulation_id}

    assert run(kwargs, saved) == expected

    assert runvault.load_simulation_result(saved[1].simulation_id) is None
    assert {r.simulation_id for r in runvault.list_simulation_results()} <= {s.simulation_id for s in saved[::2]}
    assert [text for text in logs.at("warning") if "Simulation file not found" not in str(text)] == []


# The path whose next opening removes it first (audit hooks stay for the
# life of the process, so one hook serves every test and is armed per test).
_remove_on_open: list[str] = []


def _remove_before_open(event, args):
    if event == "open" and _remove_on_open and str(args[0]) == _remove_on_open[0]:
        os.remove(_remove_on_open.pop())


sys.addaudithook(_remove_before_open)


@pytest.mark.local_store(reason="a local file removed between the existence test and the read")
def test_a_file_removed_between_its_test_and_its_read_loads_as_absent(store, logs, three_saved):
    kwargs, saved = three_saved
    path = store / "circuit" / f"b_{saved[1].simulation_id}.json"
    # Both twins raise the "open" event of the read after the existence test.
    _remove_on_open[:] = [os.fspath(path)]
    try:
        assert runvault.load_simulation_result(saved[1].simulation_id) is None
    finally:
        _remove_on_open.clear()
    assert not path.exists()
    assert logs.at("warning") == [f"Simulation file not found: {path}"]
