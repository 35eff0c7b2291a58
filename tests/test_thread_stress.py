"""Eight threads of one process, for a bounded time, on one store and one client.

Each thread picks at random: save, find, load, list, delete or clear on a small
set of identities (so that the threads keep meeting on the same files), and
reports an error or a warning to the client while its timer flushes. Every
answer is checked against what can be true at that moment:

- a saved record is loadable until a removal that may touch it starts (a
  ledger counts the removals in flight and started, per identity);
- a lookup answers None or the record of the ID asked for;
- a listing holds whole, valid records of known identities, each once, matching
  its filters, newest first;
- no exception at all, and only the warnings the store documents for a file
  removed under a reader;
- every tracked entry reaches the intake exactly once.

It runs in the sanitizer build too (tools/dev.sh sanitize).
"""

from __future__ import annotations

import json
import random
import threading
import time
import traceback
from collections import Counter
from contextlib import contextmanager

import pytest
from tessaline.core import errwatch, runvault
from tessaline.models import SimulationHyperparameters

from tests.support import intake_stand

pytestmark = pytest.mark.usefixtures("twin")

THREADS = 8
SECONDS = 2.0
COMPONENTS = ("coupler", "mmi", "ring")
TYPES = ("circuit", "fdtd")
# What the store may log while another thread removes a file under it.
RACE_WARNINGS = ("Simulation file not found: ", "Failed to parse simulation file: ")


def identities():
    hyperparameters = SimulationHyperparameters(points=3)
    return [
        {
            "component_name": component,
            "factory_name": component,
            "component_settings": {"variant": variant},
            "model_parameters": {},
            "hyperparameters": hyperparameters,
            "simulation_type": simulation_type,
        }
        for component in COMPONENTS
        for simulation_type in TYPES
        for variant in range(2)
    ]


class Ledger:
    """Which identities a removal may be touching now, and how many removals of each have started."""

    def __init__(self, ids):
        self.lock = threading.Lock()
        self.in_flight = Counter()
        self.started = Counter()
        self.ids = ids

    @contextmanager
    def removing(self, ids):
        with self.lock:
            self.in_flight.update(ids)
            self.started.update(ids)
        try:
            yield
        finally:
            with self.lock:
                self.in_flight.subtract(ids)

    def quiet(self, simulation_id):
        """A mark to pass to `untouched_since`, or None while a removal may touch the ID."""
        with self.lock:
            return None if self.in_flight[simulation_id] else self.started[simulation_id]

    def untouched_since(self, simulation_id, mark):
        with self.lock:
            return mark is not None and self.started[simulation_id] == mark


class Stress:
    def __init__(self):
        self.identities = identities()
        self.ids = [runvault._compute_simulation_id(**identity) for identity in self.identities]
        self.by_id = dict(zip(self.ids, self.identities, strict=True))
        self.ledger = Ledger(self.ids)
        self.failures: list[str] = []
        self.done = Counter()
        self.tracked: list[str] = []
        self.lock = threading.Lock()

    # --- the store ------------------------------------------------------

    def check_record(self, record, simulation_id=None):
        if simulation_id is not None:
            assert record.simulation_id == simulation_id
        identity = self.by_id[record.simulation_id]
        assert record.component_name == identity["component_name"]
        assert record.simulation_type == identity["simulation_type"]
        assert record.component_settings == identity["component_settings"]

    def save(self, rng):
        i = rng.randrange(len(self.ids))
        simulation_id = self.ids[i]
        mark = self.ledger.quiet(simulation_id)
        record = runvault.save_simulation_result(
            **self.identities[i], result={"o1@0,o2@0": [0.5]}, wavelengths=[1.55], execution_time_seconds=0.1
        )
        self.check_record(record, simulation_id)
        loaded = runvault.load_simulation_result(simulation_id)
        if self.ledger.untouched_since(simulation_id, mark):
            assert loaded is not None, "a saved result vanished with no removal under way"
        if loaded is not None:
            self.check_record(loaded, simulation_id)

    def find(self, rng):
        i = rng.randrange(len(self.ids))
        found = runvault.find_simulation_result(**self.identities[i])
        if found is not None:
            self.check_record(found, self.ids[i])

    def load(self, rng):
        simulation_id = rng.choice(self.ids)
        loaded = runvault.load_simulation_result(simulation_id)
        if loaded is not None:
            self.check_record(loaded, simulation_id)

    def filters(self, rng):
        return rng.choice([{}, {"component_name": rng.choice(COMPONENTS)}, {"simulation_type": rng.choice(TYPES)}])

    def in_scope(self, filters):
        return [
            simulation_id
            for simulation_id, identity in self.by_id.items()
            if all(identity[name] == value for name, value in filters.items())
        ]

    def list(self, rng):
        filters = self.filters(rng)
        records = runvault.list_simulation_results(**filters)
        for record in records:
            self.check_record(record)
        assert {r.simulation_id for r in records} <= set(self.in_scope(filters))
        assert len({r.simulation_id for r in records}) == len(records), "a result listed twice"
        dates = [r.simulation_date for r in records]
        assert dates == sorted(dates, reverse=True)

    def delete(self, rng):
        simulation_id = rng.choice(self.ids)
        with self.ledger.removing([simulation_id]):
            assert runvault.delete_simulation_result(simulation_id) in (True, False)

    def clear(self, rng):
        filters = self.filters(rng)
        scope = self.in_scope(filters)
        with self.ledger.removing(scope):
            count = runvault.clear_simulation_results(**filters)
        assert type(count) is int and 0 <= count <= len(scope)

    # --- the client -----------------------------------------------------

    def track(self, rng, uid):
        if rng.random() < 0.5:
            errwatch.track_error(ValueError(f"solver diverged {uid}"), {"uid": uid})
        else:
            errwatch.track_warning(f"mesh is coarse {uid}", {"uid": uid})
        with self.lock:
            self.tracked.append(uid)

    # --- the threads ----------------------------------------------------

    OPERATIONS = ("save", "save", "find", "load", "list", "delete", "clear")

    def run(self, thread, start, deadline):
        rng = random.Random(thread)
        start.wait(timeout=30)
        counts = Counter()
        step = 0
        while time.monotonic() < deadline:
            operation = rng.choice(self.OPERATIONS)
            try:
                getattr(self, operation)(rng)
                self.track(rng, f"{thread}-{step}")
            except BaseException:  # noqa: BLE001 - every exception is a finding here
                with self.lock:
                    self.failures.append(f"{operation}: {traceback.format_exc()}")
                return
            counts[operation] += 1
            step += 1
        with self.lock:
            self.done.update(counts)


@pytest.fixture
def intake(monkeypatch):
    """A local intake that the client's init takes from the settings; the client's state is put back after."""
    for name in ("INTAKE_URL", "FLUSH_INTERVAL_S", "_enabled", "_env", "_version", "_flush_timer"):
        monkeypatch.setattr(errwatch, name, getattr(errwatch, name))
    with intake_stand.IntakeStand("answers") as stand:
        monkeypatch.setenv("TESSALINE_ERRWATCH_INTAKE_URL", stand.url)
        errwatch.FLUSH_INTERVAL_S = 0.02  # the timer's ticks race the callers' flushes
        yield stand


def delivered(stand):
    """The uid of every entry the intake received, in arrival order."""
    return [
        entry["context"]["uid"] for raw in list(stand.requests) for entry in json.loads(raw.partition(b"\r\n\r\n")[2])
    ]


@pytest.mark.backends("native", "memory", reason="a local folder and an object store, with no server in the way")
def test_threads_on_one_store_and_one_client_see_only_what_can_be_true(store, logs, intake):
    stress = Stress()
    start = threading.Barrier(THREADS)
    errwatch.init()
    try:
        deadline = time.monotonic() + SECONDS
        threads = [threading.Thread(target=stress.run, args=(t, start, deadline)) for t in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=SECONDS + 120)
        assert not any(thread.is_alive() for thread in threads), "a thread never finished"
    finally:
        # shutdown() cancels the armed timer and waits for a tick already
        # flushing; a tick that fired just before it may not have reached its
        # flush yet. Timers not yet started are not listed, nor joinable.
        errwatch.shutdown()
        for thread in threading.enumerate():
            if isinstance(thread, threading.Timer):
                thread.join(timeout=30)
    while errwatch._buffer:
        errwatch._flush()

    assert stress.failures == [], "\n".join(stress.failures)
    assert set(stress.done) == set(Stress.OPERATIONS), stress.done
    unexpected = [text for text in logs.at("warning") if not str(text).startswith(RACE_WARNINGS)]
    assert unexpected == []

    # What is left is whole, each result once, listed as stored.
    listed = runvault.list_simulation_results()
    for record in listed:
        stress.check_record(record)
    assert sorted(r.simulation_id for r in listed) == sorted(
        i for i in stress.ids if runvault.load_simulation_result(i) is not None
    )
    assert [path.name for path in store.glob("*/.tsl-*")] == []

    assert intake.wait_for(1)
    received = Counter(delivered(intake))
    assert set(received) == set(stress.tracked)
    assert max(received.values()) == 1
