"""Reference counting: calling the functions many times, on success and error
paths, keeps no references to arguments or results and does not grow memory."""

from __future__ import annotations

import functools
import gc
import sys

import pytest
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

from tests.support.helpers import IDENTITY_FIELDS

# One row for the code of each backend: the native calls, the path methods
# (a file:// UPath takes the same ones) and the object store.
pytestmark = pytest.mark.backends("native", "subclass", "memory", reason="one row per backend's own code")

ROUNDS = 2000  # one leaked object per call would add at least this many blocks


class Quiet:
    def debug(self, text):
        pass

    def warning(self, text):
        pass


QUIET = Quiet()


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(runvault, "log", lambda: QUIET)


def _fresh(text: str) -> str:
    """A new, non-interned string object."""
    return "".join([text[:1], text[1:]])


@pytest.fixture
def world(store, quiet, save_kwargs):
    """A store holding one result, a corrupt file, and the calls to repeat."""
    kwargs = save_kwargs()
    record = runvault.save_simulation_result(**kwargs)
    (store / "circuit" / "broken_0000000000000001.json").write_bytes(b"{")
    identity = {k: kwargs[k] for k in IDENTITY_FIELDS}
    return kwargs, identity, record.simulation_id


class _Record:
    component_name = factory_name = pdk_name = status = "c"


RECORD = _Record()
MISSING = "0123456789abcdef"

# name: call(kwargs, identity, sid); success and error paths of every function
CALLS = {
    "compute": lambda kw, ident, sid: runvault._compute_simulation_id(*ident.values()),
    "compute-bad-json": lambda kw, ident, sid: runvault._compute_simulation_id(
        "c", "f", {1: 1, "a": 2}, {}, ident["hyperparameters"], "t"
    ),
    "compute-count": lambda kw, ident, sid: runvault._compute_simulation_id("c", "f"),
    "path": lambda kw, ident, sid: runvault.get_simulation_file_path("circuit", "coupler", sid),
    "path-bad-piece": lambda kw, ident, sid: runvault.get_simulation_file_path("a/b", "coupler", sid),
    "find-file": lambda kw, ident, sid: runvault._find_simulation_file(sid),
    "find-file-miss": lambda kw, ident, sid: runvault._find_simulation_file(MISSING),
    "save": lambda kw, ident, sid: runvault.save_simulation_result(**kw),
    "save-missing": lambda kw, ident, sid: runvault.save_simulation_result(component_name="c"),
    "save-bad-type": lambda kw, ident, sid: runvault.save_simulation_result(**dict(kw, wavelengths=(1.0,))),
    "save-bad-float": lambda kw, ident, sid: runvault.save_simulation_result(**dict(kw, execution_time_seconds="x")),
    "save-model-refuses": lambda kw, ident, sid: runvault.save_simulation_result(**dict(kw, status="weird")),
    "load": lambda kw, ident, sid: runvault.load_simulation_result(sid),
    "load-miss": lambda kw, ident, sid: runvault.load_simulation_result(MISSING),
    "load-subclass": lambda kw, ident, sid: runvault.load_simulation_result(type("S", (str,), {})("x")),
    "load-keyword": lambda kw, ident, sid: runvault.load_simulation_result(simulation_id=sid, other=1),
    "find": lambda kw, ident, sid: runvault.find_simulation_result(**ident),
    "matches": lambda kw, ident, sid: runvault._matches_filters(RECORD, "c", None, None, None),
    "matches-bad": lambda kw, ident, sid: runvault._matches_filters(RECORD, 1, None, None, None),
    "list": lambda kw, ident, sid: runvault.list_simulation_results(),
    "list-filtered": lambda kw, ident, sid: runvault.list_simulation_results(simulation_type="circuit", status="error"),
    "delete-miss": lambda kw, ident, sid: runvault.delete_simulation_result(MISSING),
    "save-delete": lambda kw, ident, sid: runvault.delete_simulation_result(
        runvault.save_simulation_result(**dict(kw, component_name="scratch")).simulation_id
    ),
    "save-clear": lambda kw, ident, sid: (
        runvault.save_simulation_result(**dict(kw, component_name="scratch")),
        runvault.clear_simulation_results(component_name="scratch"),
    ),
    "clear-none": lambda kw, ident, sid: runvault.clear_simulation_results(component_name="nobody"),
}


def _run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


# Calls refused, or answered, before any store is asked: the native row is enough.
STORE_FREE = [
    "compute",
    "compute-bad-json",
    "compute-count",
    "path-bad-piece",
    "save-missing",
    "save-bad-type",
    "save-bad-float",
    "load-subclass",
    "load-keyword",
    "matches",
    "matches-bad",
]


@pytest.mark.parametrize("case", [case for case in CALLS if case not in STORE_FREE])
def test_repeated_calls_do_not_grow_memory(world, case, allocated_blocks):
    assert_no_growth(world, case, allocated_blocks)


@pytest.mark.backends("native", reason="these calls never reach the store")
@pytest.mark.parametrize("case", STORE_FREE)
def test_repeated_calls_that_never_reach_the_store_do_not_grow_memory(world, case, allocated_blocks):
    assert_no_growth(world, case, allocated_blocks)


def assert_no_growth(world, case, allocated_blocks):
    call = functools.partial(CALLS[case], *world)
    rounds = ROUNDS // 4 if case.startswith(("save", "list", "find", "load", "delete")) else ROUNDS
    _run(call, 50)  # warm caches
    # A leak grows in every batch. A one-off change elsewhere in the process
    # (a cache filling, a thread's buffers, memory an earlier test left to be
    # freed late) shows in one batch, and now and then in the next: the
    # smallest of three batches is the one to judge.
    growth = []
    for _ in range(3):
        gc.collect()
        before = allocated_blocks()
        _run(call, rounds)
        gc.collect()
        growth.append(allocated_blocks() - before)
    assert min(growth) < rounds // 5, f"{growth} blocks more after each {rounds} calls"


def extra_references(result: object, control: object) -> int:
    """References to `result` beyond those to `control`, a fresh object its caller holds the same way.

    What the interpreter itself counts (3.14 borrows references where 3.12
    took them) is the same for both and cancels out; a reference the store
    leaked onto `result` does not."""
    return sys.getrefcount(result) - sys.getrefcount(control)


def test_arguments_and_results_carry_no_extra_references(store, quiet, save_kwargs):
    """Every call, repeated, on success and error paths: the arguments' counts end
    where they began (none kept, none stolen), and each result is held by its
    caller alone, as a fresh object held by one name is."""
    settings = {"length": 10.0}
    parameters = {"loss": 1.0}
    hyper = SimulationHyperparameters(points=3)
    wavelengths = [1.5, 1.6]
    result = {"t": [0.5, 0.4]}
    name, kind = _fresh("coupler"), _fresh("circuit")
    identity = dict(
        component_name=name,
        factory_name=name,
        component_settings=settings,
        model_parameters=parameters,
        hyperparameters=hyper,
        simulation_type=kind,
    )
    bad_save = {"result": result, "wavelengths": tuple(wavelengths), "execution_time_seconds": 1.0}
    watched = [settings, parameters, hyper, wavelengths, result, name, kind]
    counts = [sys.getrefcount(obj) for obj in watched]
    control, controls = object(), [object()]  # held as the results below are: by a name, by a list
    for _ in range(200):
        record = runvault.save_simulation_result(
            **identity, result=result, wavelengths=wavelengths, execution_time_seconds=1.0
        )
        assert extra_references(record, control) == 0
        sid = record.simulation_id
        del record
        simulation_id = runvault._compute_simulation_id(**identity)
        assert extra_references(simulation_id, control) == 0
        path = runvault.get_simulation_file_path(kind, name, simulation_id)
        assert extra_references(path, control) == 0
        found = runvault._find_simulation_file(simulation_id)
        assert extra_references(found, control) == 0
        loaded = runvault.load_simulation_result(sid)
        assert extra_references(loaded, control) == 0
        hit = runvault.find_simulation_result(**identity)
        assert extra_references(hit, control) == 0
        listed = runvault.list_simulation_results(component_name=name)
        assert extra_references(listed, control) == 0
        assert extra_references(listed[0], controls[0]) == 0
        assert runvault._matches_filters(listed[0], name, None, None, None) is True
        # Calls with their arguments, not closures: a name a closure captures is
        # held through a cell, which this interpreter may count otherwise than
        # the control's plain name.
        refused = (
            (runvault.save_simulation_result, (), {**identity, **bad_save}),
            (runvault._compute_simulation_id, (name, name, settings, parameters, hyper, 5), {}),
            (runvault.get_simulation_file_path, (kind, _fresh("a/b"), simulation_id), {}),
        )
        for function, args, kwargs in refused:
            try:
                function(*args, **kwargs)
            except (TypeError, ValueError):
                pass
        del simulation_id, path, found, loaded, hit, listed, sid, refused, function, args, kwargs
    assert runvault.clear_simulation_results(component_name=name) == 1
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == counts
