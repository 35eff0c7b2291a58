"""Saving a result record to its file and loading it back by ID."""

from __future__ import annotations

import datetime as dt
import json
import os

import orjson
import pydantic
import pytest
from tessaline.core import runvault
from tessaline.models import StoredSimulationResult

from tests.support.helpers import IDENTITY_FIELDS

# The record's sixteen fields, in the order a save passes them.
FIELDS = [
    *IDENTITY_FIELDS,
    "simulation_id",
    "pdk_name",
    "pdk_version",
    "simulation_date",
    "tessaline_version",
    "result",
    "wavelengths",
    "execution_time_seconds",
    "status",
    "error_message",
]


def _only_file(directory):
    entries = list(directory.iterdir())
    assert len(entries) == 1, entries
    return entries[0]


class TestSave:
    def test_round_trip_with_exact_file_bytes(self, store, logs, save_kwargs, identity, monkeypatch):
        monkeypatch.setattr(runvault, "get_pdk_name", lambda: "acme-sin")
        kwargs = save_kwargs(pdk_version="2.1.0", component_settings={"length": 10.0, "label": "µ-ring"})

        record = runvault.save_simulation_result(**kwargs)

        assert type(record) is StoredSimulationResult
        simulation_id = runvault._compute_simulation_id(**identity(kwargs))
        path = store / "circuit" / f"coupler_{simulation_id}.json"
        assert _only_file(store / "circuit") == path
        assert record.simulation_id == simulation_id
        assert path.read_bytes() == orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)
        assert list(json.loads(path.read_bytes())) == FIELDS
        assert logs.records == [("debug", f"Saved simulation result: {path}")]

        assert record.pdk_name == "acme-sin"
        assert record.pdk_version == "2.1.0"
        assert record.tessaline_version == "0.1.0"
        assert (record.status, record.error_message) == ("success", "")
        assert record.result == kwargs["result"]
        assert record.wavelengths == kwargs["wavelengths"]
        assert record.hyperparameters == kwargs["hyperparameters"]

        loaded = runvault.load_simulation_result(simulation_id)
        assert loaded == record
        assert loaded is not record

    def test_file_text_layout(self, store, logs, save_kwargs):
        record = runvault.save_simulation_result(**save_kwargs(result={"note": "λ scan µm"}))
        data = _only_file(store / "circuit").read_bytes()
        lines = data.decode("utf-8").split("\n")
        assert lines[0] == "{"
        assert lines[1].startswith('  "component_name": ')
        assert data.endswith(b"}") and not data.startswith(b"\xef\xbb\xbf")
        assert "λ scan µm".encode() in data and b"\\u" not in data
        assert record.result == {"note": "λ scan µm"}

    def test_optional_fields_and_error_status(self, store, logs, save_kwargs):
        record = runvault.save_simulation_result(
            **save_kwargs(status="error", error_message="solver diverged", pdk_version="v9")
        )
        loaded = runvault.load_simulation_result(record.simulation_id)
        assert (loaded.status, loaded.error_message, loaded.pdk_version) == ("error", "solver diverged", "v9")

    def test_metadata_comes_from_the_namespace_at_save_time(self, store, logs, save_kwargs, clock, monkeypatch):
        fake = clock(dt.datetime(2024, 5, 1, 12, 30, 0), dt.datetime(2024, 5, 1, 12, 30, 0, 250))

        class Version:
            def __str__(self):
                return "7.0.0rc1"

        monkeypatch.setattr(runvault, "__version__", Version())
        first = runvault.save_simulation_result(**save_kwargs())
        assert first.simulation_date == "2024-05-01T12:30:00+00:00"
        assert first.tessaline_version == "7.0.0rc1"
        assert fake.calls == [runvault.UTC]

        monkeypatch.setattr(runvault, "__version__", "8.0")
        second = runvault.save_simulation_result(**save_kwargs(component_name="other"))
        assert second.simulation_date == "2024-05-01T12:30:00.000250+00:00"
        assert second.tessaline_version == "8.0"

    def test_real_clock_date_is_aware_utc(self, store, logs, save_kwargs):
        before = dt.datetime.now(dt.UTC)
        record = runvault.save_simulation_result(**save_kwargs())
        after = dt.datetime.now(dt.UTC)
        assert record.simulation_date.endswith("+00:00")
        assert before <= dt.datetime.fromisoformat(record.simulation_date) <= after

    def test_saving_the_same_identity_again_replaces_the_file(self, store, logs, save_kwargs, clock):
        clock(dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2))
        first = runvault.save_simulation_result(**save_kwargs(result={"v": 1}))
        second = runvault.save_simulation_result(**save_kwargs(result={"v": 2}, status="error"))
        assert first.simulation_id == second.simulation_id
        path = _only_file(store / "circuit")
        assert orjson.loads(path.read_bytes())["result"] == {"v": 2}
        loaded = runvault.load_simulation_result(first.simulation_id)
        assert loaded.status == "error" and loaded.simulation_date == "2024-01-02T00:00:00+00:00"

    def test_types_differ_so_two_files(self, store, logs, save_kwargs):
        a = runvault.save_simulation_result(**save_kwargs(simulation_type="circuit"))
        b = runvault.save_simulation_result(**save_kwargs(simulation_type="fdtd"))
        assert a.simulation_id != b.simulation_id
        assert _only_file(store / "circuit").name == f"coupler_{a.simulation_id}.json"
        assert _only_file(store / "fdtd").name == f"coupler_{b.simulation_id}.json"

    def test_uses_the_identity_function_the_module_holds(self, store, logs, save_kwargs, monkeypatch):
        seen = []

        def fixed_id(**fields):
            seen.append(sorted(fields))
            return "feedfacecafebeef"

        monkeypatch.setattr(runvault, "_compute_simulation_id", fixed_id)
        record = runvault.save_simulation_result(**save_kwargs())
        assert record.simulation_id == "feedfacecafebeef"
        assert (store / "circuit" / "coupler_feedfacecafebeef.json").exists()
        assert seen == [sorted(IDENTITY_FIELDS)]

    @pytest.mark.local_store(reason="the limit is the local file system's")
    def test_longest_file_name_the_file_system_takes(self, store, logs, save_kwargs, tmp_path):
        # The result file's name is component + "_" + 16 digits + ".json"; a
        # component name that makes it exactly as long as the file system
        # allows must save and load like any other.
        longest = os.pathconf(tmp_path, "PC_NAME_MAX") - len("_0123456789abcdef.json")
        record = runvault.save_simulation_result(**save_kwargs(component_name="c" * longest))
        path = _only_file(store / "circuit")
        assert len(path.name.encode()) == os.pathconf(tmp_path, "PC_NAME_MAX")
        assert runvault.load_simulation_result(record.simulation_id) == record

    def test_non_text_type_creates_no_directory(self, store, logs, save_kwargs):
        with pytest.raises(
            TypeError, match=r"^Argument 'simulation_type' has incorrect type \(expected str, got int\)$"
        ):
            runvault.save_simulation_result(**save_kwargs(simulation_type=3))
        assert not store.exists()

    @pytest.mark.parametrize(
        ("overrides", "error"),
        [
            ({"status": "finished"}, pydantic.ValidationError),
            ({"result": {"raw": object()}}, TypeError),
            ({"wavelengths": ["not a number"]}, pydantic.ValidationError),
        ],
        ids=["model-refuses-status", "orjson-refuses-value", "model-refuses-wavelength"],
    )
    def test_failed_save_keeps_the_old_file_and_leaves_nothing_behind(self, store, logs, save_kwargs, overrides, error):
        first = runvault.save_simulation_result(**save_kwargs())
        path = _only_file(store / "circuit")
        old = path.read_bytes()
        logs.clear()
        with pytest.raises(error):
            runvault.save_simulation_result(**save_kwargs(**overrides))
        assert _only_file(store / "circuit") == path
        assert path.read_bytes() == old
        assert logs.records == []
        assert runvault.load_simulation_result(first.simulation_id) == first

    def test_failed_write_keeps_the_old_file_and_leaves_nothing_behind(self, store, logs, save_kwargs, monkeypatch):
        first = runvault.save_simulation_result(**save_kwargs())
        path = _only_file(store / "circuit")
        old = path.read_bytes()

        class NotBytes:
            """An orjson whose output cannot be written as bytes."""

            OPT_INDENT_2 = orjson.OPT_INDENT_2
            loads = staticmethod(orjson.loads)

            @staticmethod
            def dumps(value, option=None):
                return orjson.dumps(value, option=option).decode()

        monkeypatch.setattr(runvault, "orjson", NotBytes)
        with pytest.raises(TypeError):
            runvault.save_simulation_result(**save_kwargs(result={"v": "new"}))
        assert _only_file(store / "circuit") == path
        assert path.read_bytes() == old
        assert runvault.load_simulation_result(first.simulation_id) == first


class TestLoad:
    def test_unknown_id_is_none_and_silent(self, store, logs, save_kwargs):
        assert runvault.load_simulation_result("0123456789abcdef") is None
        runvault.save_simulation_result(**save_kwargs())
        logs.clear()
        assert runvault.load_simulation_result("0123456789abcdef") is None
        assert logs.records == []

    def test_reads_any_valid_json_layout(self, store, logs, save_kwargs):
        record = runvault.save_simulation_result(**save_kwargs())
        path = _only_file(store / "circuit")
        reordered = dict(reversed(list(record.model_dump().items())))
        path.write_bytes(orjson.dumps(reordered))
        assert runvault.load_simulation_result(record.simulation_id) == record

    @pytest.mark.parametrize(
        ("content", "error"),
        [
            (b'{"component_name": "coupler", ', orjson.JSONDecodeError),
            (b"", orjson.JSONDecodeError),
            (b'{"component_name": "coupler"}', pydantic.ValidationError),
            (b"[1, 2]", pydantic.ValidationError),
        ],
        ids=["truncated", "empty", "missing-fields", "array"],
    )
    def test_damaged_file_raises(self, store, logs, save_kwargs, content, error):
        record = runvault.save_simulation_result(**save_kwargs())
        _only_file(store / "circuit").write_bytes(content)
        logs.clear()
        with pytest.raises(error):
            runvault.load_simulation_result(record.simulation_id)
        assert logs.records == []

    @pytest.mark.local_store(reason="an object store's folder is no object: the lookup meets files only")
    def test_matched_directory_raises_os_error(self, store, logs):
        (store / "circuit" / "coupler_0123456789abcdef.json").mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            runvault.load_simulation_result("0123456789abcdef")

    def test_file_gone_after_lookup_warns(self, store, logs, monkeypatch):
        gone = store / "circuit" / "coupler_0123456789abcdef.json"
        monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: gone)
        assert runvault.load_simulation_result("0123456789abcdef") is None
        assert logs.records == [("warning", f"Simulation file not found: {gone}")]

    @pytest.mark.parametrize("asked_by", ["load", "find", "find through a rebound load"])
    def test_a_file_holding_another_result_answers_none_with_one_warning(
        self, misplaced, logs, save_kwargs, identity, monkeypatch, asked_by
    ):
        # The cache lookup's own probe of the saved file, and the full lookup by ID
        # it takes while the namespace holds another load, answer alike.
        if asked_by == "find through a rebound load":
            load = runvault.load_simulation_result
            monkeypatch.setattr(runvault, "load_simulation_result", lambda simulation_id: load(simulation_id))
        if asked_by == "load":
            answer = runvault.load_simulation_result(misplaced.a.simulation_id)
        else:
            answer = runvault.find_simulation_result(**identity(save_kwargs()))
        assert answer is None
        assert logs.records == [("warning", misplaced.warning)]

        assert runvault.load_simulation_result(misplaced.b.simulation_id) == misplaced.b
        # The caller computes the result again, and its save replaces the file.
        again = runvault.save_simulation_result(**save_kwargs())
        assert runvault.find_simulation_result(**identity(save_kwargs())) == again
