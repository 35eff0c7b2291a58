"""The native fast paths give exactly what the path objects' own methods give.

A standard local `pathlib.Path` root takes the native directory scans, file
reads and the cache-hit probe; any other path object (here a subclass) goes
through `iterdir`, `is_dir`, `glob`, `exists` and `read_bytes`. Both run over
the same generated stores and must agree result for result, in order.
"""

from __future__ import annotations

import tempfile
from functools import partial
from pathlib import Path

import orjson
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

from tests.support.helpers import GeneralPath, observe

pytestmark = pytest.mark.needs("native_files")


# What observe sees of a call that answers None and logs nothing.
NOTHING = {"value": None, "logs": [], "events": []}

IDS = ["0d7508e12ca9acfd", "ffffffffffffffff", "0000000000000000", "*", "?", "[0]", "0d7508e12ca9acf?", "a*b"]

name_piece = st.text(alphabet="abc_-.[]*?µ", min_size=0, max_size=6)
type_name = st.text(alphabet="abcxyz-.µ", min_size=1, max_size=5).filter(lambda t: t not in (".", ".."))
entry = st.tuples(
    name_piece,
    st.sampled_from(IDS + ["", "12"]),
    st.sampled_from([".json", ".json", ".txt", ""]),
    st.sampled_from(["record", "record", "another record", "garbage", "array", "directory"]),
    st.sampled_from(["coupler", "mmi", ""]),
)
layout = st.dictionaries(type_name, st.lists(entry, max_size=6), max_size=4)


def record_bytes(component: str, simulation_id: str, simulation_type: str, date: str) -> bytes:
    record = {
        "component_name": component,
        "factory_name": "factory",
        "component_settings": {"gap": 0.2},
        "model_parameters": {},
        "hyperparameters": {"points": 3},
        "simulation_type": simulation_type,
        "simulation_id": simulation_id,
        "pdk_name": "generic",
        "pdk_version": "",
        "simulation_date": date,
        "tessaline_version": "0.1.0",
        "result": {"s21": [0.5]},
        "wavelengths": [1.55],
        "execution_time_seconds": 1.0,
        "status": "success",
        "error_message": "",
    }
    return orjson.dumps(record, option=orjson.OPT_INDENT_2)


def build_store(root: Path, spec: dict) -> None:
    root.mkdir()
    (root / "loose_0d7508e12ca9acfd.json").write_bytes(b"{}")
    for n, (directory, entries) in enumerate(spec.items()):
        type_dir = root / directory
        type_dir.mkdir(exist_ok=True)
        for k, (prefix, simulation_id, suffix, content, component) in enumerate(entries):
            path = type_dir / f"{prefix}_{simulation_id}{suffix}"
            if path.exists():
                continue
            if content == "directory":
                path.mkdir()
            elif content == "garbage":
                path.write_bytes(b"{not json")
            elif content == "array":
                path.write_bytes(b"[1, 2]")
            else:
                date = f"2026-01-{(n * 7 + k) % 28 + 1:02d}T00:00:00+00:00"
                # Another record: what a copy by hand onto this name leaves.
                held = "feedfacecafebeef" if content == "another record" else simulation_id
                path.write_bytes(record_bytes(component, held, directory, date))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spec=layout, filters=st.sampled_from([{}, {"component_name": "coupler"}, {"component_name": ""}]))
def test_lookup_and_listing_agree_with_the_path_methods(spec, filters):
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch) / "simulations"
        build_store(root, spec)
        general = GeneralPath(root)
        for simulation_id in IDS:
            native = observe(root, partial(runvault._find_simulation_file, simulation_id))
            assert native == observe(general, partial(runvault._find_simulation_file, simulation_id))
            native = observe(root, partial(runvault.load_simulation_result, simulation_id))
            assert native == observe(general, partial(runvault.load_simulation_result, simulation_id))
        for simulation_type in [None, *spec, "missing"]:
            query = {**filters, "simulation_type": simulation_type}
            native = observe(root, partial(runvault.list_simulation_results, **query))
            assert native == observe(general, partial(runvault.list_simulation_results, **query))


def test_cache_hit_probe_and_full_lookup_agree(tmp_path, save_kwargs, identity):
    """A saved result is found by the probe; one placed by hand elsewhere by the scan."""
    root = tmp_path / "simulations"
    kwargs = save_kwargs()
    observe(root, lambda: runvault.save_simulation_result(**kwargs))
    for path_class in (Path, GeneralPath):
        found = observe(path_class(root), lambda: runvault.find_simulation_result(**identity(kwargs)))
        assert found["value"]["simulation_id"] == runvault._compute_simulation_id(**identity(kwargs))

    # Moved by hand to another type directory and component name: only a scan finds it.
    saved = next(root.glob("*/*.json"))
    elsewhere = root / "by-hand"
    elsewhere.mkdir()
    moved = saved.rename(elsewhere / f"renamed_{saved.name.rsplit('_', 1)[1]}")
    for path_class in (Path, GeneralPath):
        found = observe(path_class(root), lambda: runvault.find_simulation_result(**identity(kwargs)))
        assert found["value"]["simulation_id"] == moved.stem.rsplit("_", 1)[1]

    other = identity({**kwargs, "component_settings": {"gap": 0.3}})
    for path_class in (Path, GeneralPath):
        assert observe(path_class(root), lambda: runvault.find_simulation_result(**other)) == NOTHING


def test_probe_skipped_when_the_namespace_holds_other_functions(tmp_path, save_kwargs, identity, monkeypatch):
    root = tmp_path / "simulations"
    kwargs = save_kwargs()
    observe(root, lambda: runvault.save_simulation_result(**kwargs))
    seen = []
    monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: seen.append(simulation_id))
    assert observe(root, lambda: runvault.find_simulation_result(**identity(kwargs))) == NOTHING
    assert seen == [runvault._compute_simulation_id(**identity(kwargs))]


@pytest.mark.parametrize(
    "value",
    [
        {"nested": {"list": [1, 2.5, None, True, "x"], "tuple": (1, (2, 3))}},
        {"floats": [0.1, -0.0, 1e16, 2.5e-07, 1e-05, 123456789.123, 5e-324, float("inf"), float("nan")]},
        {"big": 10**40, "negative": -(10**20), "text": 'µ\U0001f600\x00\x7f"\\'},
    ],
)
def test_identity_with_standard_functions_rebound_falls_back(value, monkeypatch):
    """Rebinding json/hashlib leaves the native text; the ID must not change."""
    args = ("c", "f", value, {}, SimulationHyperparameters(points=3), "t")
    native = runvault._compute_simulation_id(*args)
    import hashlib
    import json

    class JsonModule:
        dumps = staticmethod(json.dumps)

    monkeypatch.setattr(runvault, "json", JsonModule)
    assert runvault._compute_simulation_id(*args) == native
    monkeypatch.setattr(runvault, "hashlib", type("H", (), {"sha256": staticmethod(hashlib.sha256)}))
    assert runvault._compute_simulation_id(*args) == native


def test_rebinding_through_the_namespace_dict_is_seen_by_the_next_call(tmp_path):
    """Lookups may remember values only until the namespace changes, however it changes."""
    namespace = vars(runvault)
    original = namespace["get_simulations_dir"]
    first, second = tmp_path / "first", tmp_path / "second"
    try:
        for _ in range(3):  # warm every lookup the listing makes
            namespace["get_simulations_dir"] = lambda: first
            runvault.list_simulation_results()
        first.mkdir()
        namespace["get_simulations_dir"] = lambda: second
        second.mkdir()
        (second / "circuit").mkdir()
        (second / "circuit" / "x_0000000000000000.json").write_bytes(b"{}")
        assert runvault._find_simulation_file("0000000000000000") == second / "circuit" / "x_0000000000000000.json"
        del namespace["get_simulations_dir"]
        with pytest.raises(NameError, match="name 'get_simulations_dir' is not defined"):
            runvault._find_simulation_file("0000000000000000")
        namespace.update(get_simulations_dir=lambda: first)
        assert runvault._find_simulation_file("0000000000000000") is None
    finally:
        namespace["get_simulations_dir"] = original


def test_probe_never_looks_outside_the_store(tmp_path, save_kwargs, identity, monkeypatch):
    """An ID that would lead out of the type directory skips the probe; the lookup finds nothing."""
    root = tmp_path / "store" / "simulations"
    outside = tmp_path / "store" / "x.json"
    outside.parent.mkdir(parents=True)
    outside.write_bytes(record_bytes("coupler", "0000000000000000", "circuit", "2026-01-01T00:00:00+00:00"))
    (root / "circuit" / "coupler_").mkdir(parents=True)  # lets ".." walk up from the type directory
    monkeypatch.setattr(runvault, "_compute_simulation_id", lambda **fields: "/../../../x")
    kwargs = save_kwargs(component_name="coupler")
    assert observe(root, lambda: runvault.find_simulation_result(**identity(kwargs))) == NOTHING
