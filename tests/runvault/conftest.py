"""Shared fixtures for the result store tests.

The temporary store (`store`) and the logger stub (`logs`) are shared by
every folder and live in tests/conftest.py; what tests call directly is in
tests/support/.
"""

from __future__ import annotations

import datetime as dt
from types import SimpleNamespace

import pytest
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

from tests.support.helpers import identity_of, save_kwargs


class Clock(dt.datetime):
    """A `datetime` class whose `now` hands out preset instants in turn.

    Rebinding `runvault.datetime` to it fixes the `simulation_date` of saves.
    """

    instants: list[dt.datetime] = []
    calls: list[object] = []

    @classmethod
    def now(cls, tz=None):  # noqa: D102 - mirrors datetime.now
        cls.calls.append(tz)
        moment = cls.instants.pop(0) if len(cls.instants) > 1 else cls.instants[0]
        return moment.replace(tzinfo=tz)


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch):
    """Set the instants that successive saves record as their `simulation_date`.

    `clock(t1, t2, ...)` makes the n-th save use t_n; the last one repeats.
    """

    def set_instants(*instants: dt.datetime) -> type[Clock]:
        Clock.instants = list(instants)
        return Clock

    Clock.calls = []
    monkeypatch.setattr(runvault, "datetime", Clock)
    return set_instants


def _hyperparameters(**values) -> SimulationHyperparameters:
    return SimulationHyperparameters(**values)


@pytest.fixture
def hp():
    """Build a host `SimulationHyperparameters` with the given extra fields."""
    return _hyperparameters


@pytest.fixture(name="save_kwargs")
def save_kwargs_fixture():
    """Build the keyword arguments of a realistic save; keywords override defaults."""
    return save_kwargs


@pytest.fixture
def identity():
    """Pick the six identity fields out of save keyword arguments."""
    return identity_of


@pytest.fixture
def misplaced(store, logs, save_kwargs):
    """Two results, A and B, with B's file copied by hand onto A's name."""
    a = runvault.save_simulation_result(**save_kwargs())
    b = runvault.save_simulation_result(**save_kwargs(component_name="mmi", factory_name="mmi1x2"))
    a_path = store / "circuit" / f"coupler_{a.simulation_id}.json"
    b_path = store / "circuit" / f"mmi_{b.simulation_id}.json"
    a_path.write_bytes(b_path.read_bytes())
    logs.clear()
    return SimpleNamespace(
        a=a, b=b, a_path=a_path, b_path=b_path, warning=f"Simulation file holds another simulation's result: {a_path}"
    )


@pytest.fixture
def s3_root(s3_bucket_root):
    """A new bucket; the store's simulations directory is s3://<bucket>/simulations."""
    return s3_bucket_root()


@pytest.fixture(autouse=True)
def on_both_twins(twin):
    """Every test of the store runs on the fast and on the plain twin (tests/conftest.py, `twin`)."""
    return twin
