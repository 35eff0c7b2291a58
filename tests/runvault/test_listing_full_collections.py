"""A listing holds off the collector's full collections while it builds its
records, and leaves the collector as it found it.

Each record a listing keeps stays alive until the call returns, so every full
collection during the call walks all records built so far again. The listing
holds those off (young collections still run, and `gc.callbacks` see them) and
gives back exactly what it changed, on every way out: the enabled flag and the
three thresholds are as before, except for what someone else changed meanwhile.

Both listings are covered: the native one on a standard `Path` root and the
one through a path's own methods (a `Path` subclass).
"""

from __future__ import annotations

import gc
import threading
import weakref
from pathlib import Path
from typing import Any

import orjson
import pytest
from pydantic import Field, model_validator
from tessaline.core import runvault
from tessaline.models import StoredSimulationResult

from tests.support.helpers import GeneralPath


def collector_state() -> tuple[bool, tuple[int, int, int]]:
    return gc.isenabled(), gc.get_threshold()


@pytest.fixture(autouse=True)
def collector():
    """Whatever a test does to the collector is undone after it."""
    enabled, thresholds = collector_state()
    yield
    gc.set_threshold(*thresholds)
    (gc.enable if enabled else gc.disable)()


def fill(save_kwargs, count: int) -> None:
    for n in range(count):
        runvault.save_simulation_result(**save_kwargs(component_name=f"part{n}", simulation_type=("a", "b")[n % 2]))


@pytest.fixture(params=[Path, GeneralPath], ids=["native", "path methods"])
def root(request, tmp_path, monkeypatch) -> Path:
    root = request.param(tmp_path / "simulations")
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    return root


@pytest.fixture
def small_store(root, save_kwargs, logs) -> Path:
    """Five results; a sixth file is damaged, so each listing logs one warning."""
    fill(save_kwargs, 5)
    (root / "a" / "damaged_0000000000000000.json").write_bytes(b"{")
    logs.clear()
    return root


def failing_on_third(error: BaseException) -> type:
    """A record model that raises `error` while validating the third file."""
    seen = []

    class FailingRecord(StoredSimulationResult):
        @model_validator(mode="before")
        @classmethod
        def fail_on_third(cls, data: Any) -> Any:
            seen.append(data)
            if len(seen) == 3:
                raise error
            return data

    return FailingRecord


class RaisingLogger:
    def warning(self, text: object) -> None:
        raise RuntimeError("the log is gone")


def set_custom_thresholds(monkeypatch) -> None:
    gc.set_threshold(123, 4, 5)


def disable_collector(monkeypatch) -> None:
    gc.disable()


def model_raises_value_error(monkeypatch) -> None:
    monkeypatch.setattr(runvault, "StoredSimulationResult", failing_on_third(ValueError("bad record")))


def model_raises_keyboard_interrupt(monkeypatch) -> None:
    monkeypatch.setattr(runvault, "StoredSimulationResult", failing_on_third(KeyboardInterrupt()))


def logger_raises(monkeypatch) -> None:
    monkeypatch.setattr(runvault, "log", RaisingLogger)


def logger_lists_again(monkeypatch) -> None:
    """A listing inside a listing: the inner one finds full collections held already."""
    depth = []

    class Logger:
        def warning(self, text: object) -> None:
            if not depth:
                depth.append(text)
                assert len(runvault.list_simulation_results()) == 5

        def debug(self, text: object) -> None:
            pass

    monkeypatch.setattr(runvault, "log", Logger)


@pytest.mark.parametrize(
    ("arrange", "raises"),
    [
        (None, None),
        (set_custom_thresholds, None),
        (disable_collector, None),
        (model_raises_value_error, None),  # the listing's guard skips that file
        (model_raises_keyboard_interrupt, KeyboardInterrupt),
        (logger_raises, RuntimeError),
        (logger_lists_again, None),
    ],
    ids=[
        "defaults",
        "custom thresholds",
        "collector disabled",
        "model error",
        "interrupt",
        "logger raises",
        "nested listing",
    ],
)
@pytest.mark.parametrize("operation", ["list", "clear"])
def test_collector_state_is_the_same_after_the_call(small_store, monkeypatch, arrange, raises, operation):
    if arrange is not None:
        arrange(monkeypatch)
    call = runvault.list_simulation_results if operation == "list" else runvault.clear_simulation_results
    before = collector_state()
    if raises is None:
        call()
    else:
        with pytest.raises(raises):
            call()
    assert collector_state() == before


def change_in_another_thread(change) -> type:
    """A logger whose warning has another thread change the collector, and waits for it."""

    class Logger:
        def warning(self, text: object) -> None:
            thread = threading.Thread(target=change)
            thread.start()
            thread.join()

    return Logger


@pytest.mark.parametrize(
    ("start_enabled", "change", "expected"),
    [
        (True, lambda: gc.set_threshold(321, 7, 9), (True, (321, 7, 9))),
        (True, lambda: gc.set_threshold(321, 7), (True, (321, 7, 10))),
        (True, lambda: gc.set_threshold(321), (True, (321, 10, 10))),
        (True, gc.disable, (False, (700, 10, 10))),
        (False, gc.enable, (True, (700, 10, 10))),
    ],
    ids=["three thresholds", "two thresholds", "youngest threshold", "disable", "enable"],
)
def test_a_change_made_meanwhile_by_another_thread_stands(small_store, monkeypatch, start_enabled, change, expected):
    gc.set_threshold(700, 10, 10)
    (gc.enable if start_enabled else gc.disable)()
    monkeypatch.setattr(runvault, "log", change_in_another_thread(change))
    assert len(runvault.list_simulation_results()) == 5
    assert collector_state() == expected


def test_a_change_made_while_listings_overlap_stands(small_store, monkeypatch):
    """This listing ends while a second one, started after the change, goes on."""
    gc.set_threshold(700, 10, 10)
    gc.enable()
    second_started, first_returned = threading.Event(), threading.Event()
    listed_by_second = []

    class SecondLogger:
        def warning(self, text: object) -> None:
            second_started.set()
            first_returned.wait(timeout=60)

    class FirstLogger:
        def warning(self, text: object) -> None:
            change = threading.Thread(target=gc.set_threshold, args=(321, 7, 50))
            change.start()
            change.join()
            monkeypatch.setattr(runvault, "log", SecondLogger)
            second.start()
            second_started.wait(timeout=60)

    second = threading.Thread(target=lambda: listed_by_second.append(runvault.list_simulation_results()))
    monkeypatch.setattr(runvault, "log", FirstLogger)
    try:
        assert len(runvault.list_simulation_results()) == 5
    finally:
        first_returned.set()
        second.join(timeout=60)
    assert len(listed_by_second[0]) == 5
    assert collector_state() == (True, (321, 7, 50))


def arm_full_collection() -> list:
    """Make the enabled collector's next chance at a full collection a full collection.

    The collector starts one only when what reached the oldest generation
    since the last one is at least a quarter of what that generation held
    then. After a full collection, enough objects pushed there (and kept
    alive, by the list returned) meet that rule; with small thresholds the
    chance then comes after a few hundred allocations.
    """
    gc.collect()
    gc.disable()  # no collection of its own may use the rule up meanwhile
    try:
        oldest = len(gc.get_objects(generation=2))
        pushed = [[] for _ in range(oldest // 4 + 1000)]
        gc.collect(1)
    finally:
        gc.enable()
    return pushed


@pytest.fixture
def eager_collector():
    gc.set_threshold(100, 2, 2)
    gc.enable()


class CollectionLog:
    """The generations of the collections started while it is on."""

    def __init__(self) -> None:
        self.generations: list[int] = []
        self.on = False

    def __call__(self, phase: str, info: dict) -> None:
        if self.on and phase == "start":
            self.generations.append(info["generation"])

    def __enter__(self) -> CollectionLog:
        gc.callbacks.append(self)
        self.on = True
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.on = False
        gc.callbacks.remove(self)

    def count(self, generation: int) -> int:
        return self.generations.count(generation)


def list_in_plain_python(root: Path) -> list:
    """What the listing builds, in a plain loop with nothing held off."""
    return [StoredSimulationResult.model_validate(orjson.loads(p.read_bytes())) for p in sorted(root.glob("*/*.json"))]


@pytest.mark.parametrize("operation", ["list", "clear"])
def test_full_collections_wait_while_records_are_built(
    root, save_kwargs, logs, eager_collector, operation, monkeypatch
):
    fill(save_kwargs, 300)
    _armed = arm_full_collection()
    with CollectionLog() as plain:
        expected = list_in_plain_python(root)
    # The store is large enough for this collector to start full collections.
    assert plain.count(2) > 0 and plain.count(0) > 0

    asked_to_delete = []

    def delete_nothing(simulation_id: str) -> bool:
        log.on = False  # clearing's listing is over
        asked_to_delete.append(simulation_id)
        return False

    monkeypatch.setattr(runvault, "delete_simulation_result", delete_nothing)
    _armed = arm_full_collection()
    with CollectionLog() as log:
        if operation == "list":
            listed = runvault.list_simulation_results()
        else:
            assert runvault.clear_simulation_results() == 0
    assert log.count(2) == 0
    assert log.count(0) > 0 and log.count(1) > 0  # young collections go on, callbacks see them
    ids = [r.simulation_id for r in listed] if operation == "list" else asked_to_delete
    assert sorted(ids) == sorted(r.simulation_id for r in expected)


class CyclicRecord(StoredSimulationResult):
    """A record that refers to itself through one of its own fields."""

    loop: list = Field(default_factory=list)

    def model_post_init(self, context: Any) -> None:
        self.loop.append(self)


def test_cyclic_garbage_from_a_listing_goes_with_the_next_full_collection(
    root, save_kwargs, logs, eager_collector, monkeypatch
):
    fill(save_kwargs, 300)
    built: list[weakref.ref] = []

    class TracedRecord(CyclicRecord):
        def model_post_init(self, context: Any) -> None:
            super().model_post_init(context)
            built.append(weakref.ref(self))

    monkeypatch.setattr(runvault, "StoredSimulationResult", TracedRecord)
    _armed = arm_full_collection()
    # The first listing keeps every record it builds, the second drops all but one.
    listed = runvault.list_simulation_results(simulation_type="a")
    listed += runvault.list_simulation_results(component_name="part1")
    assert len(built) == 150 + 300 and len(listed) == 150 + 1
    del listed
    assert any(ref() is not None for ref in built)  # cycles: reference counting alone frees none
    with CollectionLog() as log:
        garbage = []
        while not log.count(2):
            garbage.append([])  # a tracked object a time, until the collector runs a full collection itself
            assert len(garbage) < 1_000_000
    assert [ref for ref in built if ref() is not None] == []
