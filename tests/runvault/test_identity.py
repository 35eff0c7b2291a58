"""The simulation ID: SHA-256 of the sorted-key JSON text of the six identity
fields, cut to 8 bytes and written as 16 lower-case hex digits."""

from __future__ import annotations

import hashlib
import json
import re
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

from tests.support import reference

compute = runvault._compute_simulation_id


class Dump:
    """A hyperparameters stand-in whose dump is any value; records the dump calls."""

    def __init__(self, value):
        self.value = value
        self.calls = []

    def model_dump(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.value


# The plain identity: the plain-Python peer's own.
reference_id = reference.compute_simulation_id


@pytest.fixture
def hashed(monkeypatch):
    """Rebinds the module's `hashlib` so that every text given to sha256 is kept."""
    seen: list[bytes] = []

    def sha256(data):
        seen.append(data)
        return hashlib.sha256(data)

    monkeypatch.setattr(runvault, "hashlib", types.SimpleNamespace(sha256=sha256))
    return seen


def test_worked_example(hashed):
    simulation_id = compute(
        "coupler", "coupler", {"length": 10.0, "gap": 0.2}, {}, SimulationHyperparameters(points=3), "circuit"
    )
    assert simulation_id == "0d7508e12ca9acfd"
    assert hashed == [
        b'{"component_name": "coupler", "component_settings": {"gap": 0.2, "length": 10.0}, '
        b'"factory_name": "coupler", "hyperparameters": {"points": 3}, "model_parameters": {}, '
        b'"simulation_type": "circuit"}'
    ]


def test_hyperparameters_enter_through_a_plain_model_dump():
    dump = Dump({"points": 3})
    assert compute("coupler", "coupler", {"length": 10.0, "gap": 0.2}, {}, dump, "circuit") == "0d7508e12ca9acfd"
    assert dump.calls == [((), {})]


@pytest.mark.parametrize(
    ("settings_value", "fragment"),
    [
        ({10: "a", 9: "b"}, b'{"9": "b", "10": "a"}'),
        ({"b": {"z": 1, "a": 2}, "a": []}, b'{"a": [], "b": {"a": 2, "z": 1}}'),
        ({"x": 1e16, "y": 0.00000025, "z": 10.0}, b'{"x": 1e+16, "y": 2.5e-07, "z": 10.0}'),
        (
            {"n": float("nan"), "i": float("-inf"), "t": True, "f": None},
            b'{"f": null, "i": -Infinity, "n": NaN, "t": true}',
        ),
        ({"tuple": (1, 2)}, b'{"tuple": [1, 2]}'),
        ({"emoji": "\U0001f600"}, b'{"emoji": "\\ud83d\\ude00"}'),
    ],
    ids=["int-keys", "nested-sort", "float-repr", "literals", "tuple", "astral"],
)
def test_identity_text_follows_json_dumps(hashed, settings_value, fragment):
    compute("c", "f", settings_value, {}, Dump({}), "t")
    assert b'"component_settings": ' + fragment + b", " in hashed[0]


def test_micro_sign_is_escaped(hashed):
    compute("ring_5\u00b5m", "ring", {}, {}, Dump({}), "t")
    assert b'"component_name": "ring_5\\u00b5m"' in hashed[0]
    assert hashed[0].isascii()


def test_insertion_order_does_not_matter_but_list_order_does():
    first = compute("c", "f", {"a": 1, "b": {"x": 1, "y": 2}}, {"p": 1, "q": 2}, Dump({"m": 1, "n": 2}), "t")
    second = compute("c", "f", {"b": {"y": 2, "x": 1}, "a": 1}, {"q": 2, "p": 1}, Dump({"n": 2, "m": 1}), "t")
    assert first == second
    assert compute("c", "f", {"w": [1, 2]}, {}, Dump({}), "t") != compute("c", "f", {"w": [2, 1]}, {}, Dump({}), "t")


def test_every_identity_field_changes_the_id():
    base = ["c", "f", {"a": 1}, {"b": 2}, Dump({"points": 3}), "t"]
    changed = ["c2", "f2", {"a": 2}, {"b": 3}, Dump({"points": 4}), "t2"]
    ids = {compute(*base)}
    for position, value in enumerate(changed):
        args = list(base)
        args[position] = value
        ids.add(compute(*args))
    assert len(ids) == 7


def test_real_hyperparameters_model_matches_reference():
    hyper = SimulationHyperparameters(points=50, solver="sax", tolerance=1e-6)
    args = ("mmi1x2", "mmi1x2", {}, {}, hyper, "fdtd")
    assert compute(*args) == reference_id(*args)


@pytest.mark.parametrize(
    "settings_value",
    [
        {1: "a", "b": 2},  # keys that cannot be ordered against each other
        {"s": {1, 2}},  # no JSON form
        {"o": object()},
        {(1, 2): "tuple key"},
    ],
    ids=["mixed-keys", "set", "object", "tuple-key"],
)
def test_json_errors_propagate_unchanged(settings_value):
    with pytest.raises(Exception) as expected:
        json.dumps({"component_settings": settings_value}, sort_keys=True)
    with pytest.raises(type(expected.value)) as info:
        compute("c", "f", settings_value, {}, Dump({}), "t")
    assert str(info.value) == str(expected.value)


def test_cycle_and_hyperparameters_errors_propagate():
    cyclic: dict = {}
    cyclic["self"] = cyclic
    with pytest.raises(ValueError, match="Circular reference detected"):
        compute("c", "f", cyclic, {}, Dump({}), "t")

    with pytest.raises(AttributeError):
        compute("c", "f", {}, {}, object(), "t")

    class Failing:
        def model_dump(self):
            raise KeyError("dump failed")

    with pytest.raises(KeyError, match="dump failed"):
        compute("c", "f", {}, {}, Failing(), "t")


def test_digest_that_cannot_be_sliced(monkeypatch):
    fake = types.SimpleNamespace(sha256=lambda data: types.SimpleNamespace(digest=lambda: 12345))
    monkeypatch.setattr(runvault, "hashlib", fake)
    with pytest.raises(TypeError) as info:
        compute("c", "f", {}, {}, Dump({}), "t")
    assert str(info.value) == "'int' object is unsliceable"


def test_hex_text_that_is_not_str(monkeypatch):
    class Digest(bytes):
        def __getitem__(self, item):
            return types.SimpleNamespace(hex=lambda: 42)

    fake = types.SimpleNamespace(sha256=lambda data: types.SimpleNamespace(digest=lambda: Digest(b"x" * 32)))
    monkeypatch.setattr(runvault, "hashlib", fake)
    with pytest.raises(TypeError) as info:
        compute("c", "f", {}, {}, Dump({}), "t")
    assert str(info.value) == "Expected str, got int"


json_scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.sampled_from([0.0, -0.0, 1e16, 2.5e-07, 10.0])
    | st.text()
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=20,
)
json_objects = st.dictionaries(st.text(max_size=8), json_values, max_size=5)


@settings(deadline=None, max_examples=200, suppress_health_check=[HealthCheck.too_slow])
@given(
    component_name=st.text(),
    factory_name=st.text(),
    component_settings=json_objects,
    model_parameters=json_objects,
    hyperparameters=json_values,
    simulation_type=st.text(),
)
def test_id_matches_sorted_json_sha256(
    component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type
):
    args = (component_name, factory_name, component_settings, model_parameters, Dump(hyperparameters), simulation_type)
    simulation_id = compute(*args)
    assert type(simulation_id) is str
    assert re.fullmatch(r"[0-9a-f]{16}", simulation_id)
    assert simulation_id == reference_id(*args)
