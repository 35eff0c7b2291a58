"""Cache lookup, listing with filters (newest first), and the record filter."""

from __future__ import annotations

import datetime as dt
import types

import orjson
import pytest
from tessaline.core import runvault

from tests.support.backends import BACKENDS


def _day(n: int) -> dt.datetime:
    return dt.datetime(2024, 3, n, 9, 0, 0)


@pytest.fixture
def filled(store, logs, save_kwargs, clock, monkeypatch):
    """Six results over three types, two PDKs and both statuses, saved on days 1..6."""
    clock(*[_day(n) for n in range(1, 7)])
    variants = [
        dict(component_name="coupler", factory_name="coupler", simulation_type="circuit"),
        dict(
            component_name="coupler",
            factory_name="coupler",
            simulation_type="fdtd",
            status="error",
            error_message="diverged",
        ),
        dict(component_name="mmi", factory_name="mmi1x2", simulation_type="circuit"),
        dict(component_name="", factory_name="mmi1x2", simulation_type="mode"),
        dict(component_name="ring", factory_name="ring_single", simulation_type="circuit", pdk="other-pdk"),
        dict(
            component_name="ring", factory_name="ring_single", simulation_type="fdtd", status="error", pdk="other-pdk"
        ),
    ]
    records = []
    for fields in variants:
        pdk = fields.pop("pdk", "generic")
        monkeypatch.setattr(runvault, "get_pdk_name", lambda pdk=pdk: pdk)
        records.append(runvault.save_simulation_result(**save_kwargs(**fields)))
    logs.clear()
    return records


def _ids(records):
    return [r.simulation_id for r in records]


class TestListing:
    def test_no_simulations_directory(self, store, logs):
        assert runvault.list_simulation_results() == []
        assert runvault.list_simulation_results(simulation_type="circuit", status="success") == []
        assert logs.records == [] and not store.exists()

    def test_all_results_newest_first(self, filled, logs):
        listed = runvault.list_simulation_results()
        assert _ids(listed) == _ids(reversed(filled))
        assert listed == list(reversed(filled))
        assert logs.records == []

    def test_returns_a_new_list_each_call(self, filled):
        assert runvault.list_simulation_results() is not runvault.list_simulation_results()

    @pytest.mark.parametrize(
        ("filters", "expected"),
        [
            ({"component_name": "coupler"}, [1, 0]),
            ({"component_name": ""}, [3]),
            ({"factory_name": "mmi1x2"}, [3, 2]),
            ({"simulation_type": "circuit"}, [4, 2, 0]),
            ({"simulation_type": "fdtd", "status": "error"}, [5, 1]),
            ({"pdk_name": "other-pdk"}, [5, 4]),
            ({"pdk_name": ""}, []),
            ({"status": "success"}, [4, 3, 2, 0]),
            (
                {"component_name": "ring", "factory_name": "ring_single", "pdk_name": "other-pdk", "status": "success"},
                [4],
            ),
            ({"component_name": "nothing"}, []),
            ({"simulation_type": "nowhere"}, []),
        ],
        ids=lambda v: ",".join(f"{k}={w!r}" for k, w in v.items()) if isinstance(v, dict) else None,
    )
    @pytest.mark.backends(
        "native", "subclass", "file url", "memory", reason="filters judge records already read; S3 reads in other rows"
    )
    def test_filters(self, filled, logs, filters, expected):
        listed = runvault.list_simulation_results(**filters)
        assert _ids(listed) == [filled[i].simulation_id for i in expected]
        assert logs.records == []

    def test_record_without_pdk_never_passes_a_pdk_filter(self, store, logs, save_kwargs, monkeypatch):
        monkeypatch.setattr(runvault, "get_pdk_name", lambda: None)
        record = runvault.save_simulation_result(**save_kwargs())
        assert record.pdk_name is None
        assert runvault.list_simulation_results(pdk_name="") == []
        assert runvault.list_simulation_results(pdk_name="None") == []
        assert runvault.list_simulation_results() == [record]

    def test_equal_dates_keep_scan_order(self, store, logs, save_kwargs, clock):
        clock(_day(1))
        for kind in ("circuit", "fdtd"):
            for name in ("a", "b", "c", "d"):
                runvault.save_simulation_result(**save_kwargs(component_name=name, simulation_type=kind))
        scan = [
            orjson.loads(path.read_bytes())["simulation_id"]
            for type_dir in store.iterdir()
            if type_dir.is_dir()
            for path in type_dir.glob("*.json")
        ]
        assert _ids(runvault.list_simulation_results()) == scan

    def test_unreadable_files_are_skipped_with_one_warning_each(self, filled, store, logs):
        circuit, fdtd = store / "circuit", store / "fdtd"
        bad = {
            circuit / "broken_0000000000000001.json": b'{"component_name": ',
            circuit / "array_0000000000000002.json": b"[1, 2, 3]",
            fdtd / "invalid_0000000000000003.json": orjson.dumps({"component_name": "x"}),
            fdtd / "binary_0000000000000004.json": b"\xff\xfe\x00",
        }
        for path, content in bad.items():
            path.write_bytes(content)
        folder = circuit / "folder_0000000000000005.json"
        folder.mkdir()
        (folder / "inside").write_bytes(b"")  # S3 keeps no empty folder

        for _ in range(2):  # reported again on every call
            logs.clear()
            listed = runvault.list_simulation_results()
            assert _ids(listed) == _ids(reversed(filled))
            warnings = sorted(logs.at("warning"))
            expected = sorted(f"Failed to parse simulation file: {p}" for p in [*bad, folder])
            assert warnings == expected
            assert logs.at("debug") == []

        logs.clear()
        # Corrupt files are reported even when the filters would drop them.
        runvault.list_simulation_results(simulation_type="fdtd", component_name="nobody")
        assert sorted(logs.at("warning")) == sorted(
            f"Failed to parse simulation file: {p}" for p in bad if p.parent == fdtd
        )

    def test_a_file_holding_another_result_is_skipped_with_one_warning(self, misplaced, logs):
        # Reported even when the filters would drop it, as an unreadable file is.
        for filters, expected in (({}, [misplaced.b]), ({"component_name": "nobody"}, [])):
            logs.clear()
            assert runvault.list_simulation_results(**filters) == expected
            assert logs.records == [("warning", misplaced.warning)]

    def test_type_without_directory_reads_nothing(self, filled, store, logs):
        (store / "circuit" / "broken_0000000000000001.json").write_bytes(b"not json")
        assert runvault.list_simulation_results(simulation_type="sparameters") == []
        assert logs.records == []

    def test_other_entries_are_ignored(self, filled, store, logs):
        (store / "circuit" / "notes.txt").write_text("not a result")
        (store / "circuit" / "coupler_0000000000000001.json.bak").write_text("{")
        nested = store / "circuit" / "archive"
        nested.mkdir()
        (nested / "old_0000000000000002.json").write_text("{")
        (store / "stray_0000000000000003.json").write_text("{")
        assert _ids(runvault.list_simulation_results()) == _ids(reversed(filled))
        assert logs.records == []

    def test_errors_of_the_filter_are_guarded_but_not_base_exceptions(self, filled, logs, monkeypatch):
        original = runvault._matches_filters
        calls = []

        def failing(result, *filters):
            calls.append(filters)
            raise RuntimeError("filter broke")

        monkeypatch.setattr(runvault, "_matches_filters", failing)
        assert runvault.list_simulation_results(component_name="coupler", status="error") == []
        assert len(logs.at("warning")) == len(filled)
        assert calls[0] == ("coupler", None, None, "error")

        monkeypatch.setattr(runvault, "_matches_filters", original)
        proxy = runvault.orjson
        monkeypatch.delattr(runvault, "orjson")  # a failing name lookup is guarded too
        logs.clear()
        assert runvault.list_simulation_results() == []
        assert len(logs.at("warning")) == len(filled)
        monkeypatch.setattr(runvault, "orjson", proxy, raising=False)

        def interrupted(*args):
            raise KeyboardInterrupt

        monkeypatch.setattr(runvault, "_matches_filters", interrupted)
        with pytest.raises(KeyboardInterrupt):
            runvault.list_simulation_results()


def _place(path, data: bytes) -> None:
    """A file written by hand, its folder made where folders exist."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


class TestFind:
    def test_miss_then_hit(self, store, logs, save_kwargs, identity):
        kwargs = save_kwargs()
        assert runvault.find_simulation_result(**identity(kwargs)) is None
        record = runvault.save_simulation_result(**kwargs)
        logs.clear()
        assert runvault.find_simulation_result(**identity(kwargs)) == record
        assert logs.records == []

    def test_equal_inputs_built_differently_hit(self, store, logs, save_kwargs, identity, hp):
        record = runvault.save_simulation_result(**save_kwargs(component_settings={"length": 10.0, "gap": 0.2}))
        again = identity(
            save_kwargs(component_settings={"gap": 0.2, "length": 10.0}, hyperparameters=hp(solver="sax", points=50))
        )
        assert runvault.find_simulation_result(**again) == record

    def test_returns_the_stored_file_whatever_it_now_holds(self, store, logs, save_kwargs, identity):
        kwargs = save_kwargs()
        record = runvault.save_simulation_result(**kwargs)
        path = next((store / "circuit").iterdir())
        data = orjson.loads(path.read_bytes())
        data.update(component_name="edited", status="error")
        path.write_bytes(orjson.dumps(data))
        found = runvault.find_simulation_result(**identity(kwargs))
        assert (found.simulation_id, found.component_name, found.status) == (record.simulation_id, "edited", "error")

    def test_damaged_file_raises(self, store, logs, save_kwargs, identity):
        kwargs = save_kwargs()
        runvault.save_simulation_result(**kwargs)
        next((store / "circuit").iterdir()).write_bytes(b"{")
        with pytest.raises(orjson.JSONDecodeError):
            runvault.find_simulation_result(**identity(kwargs))

    # No twin marks: which file answers is the store's behaviour, the same on
    # both twins (TESSALINE_PLAIN_PATHS=1 too) and on every backend.
    @pytest.mark.backends(*BACKENDS, reason="every row, the local:// one too")
    @pytest.mark.parametrize("copy", ["another result", "damaged"])
    def test_reads_its_own_file_before_a_copy_listed_first(
        self, store, backend, logs, save_kwargs, identity, monkeypatch, copy
    ):
        kwargs = save_kwargs()
        record = runvault.save_simulation_result(**kwargs)
        own = store / "circuit" / f"coupler_{record.simulation_id}.json"
        saved = own.read_bytes()
        if copy == "damaged":
            copied = b"{not json"
        else:
            copied = orjson.dumps({**record.model_dump(), "result": {"by hand": [0.0]}}, option=orjson.OPT_INDENT_2)
        # Copies made before the own type directory, so a listing in creation
        # order (tmpfs, memory://) or by name (S3) meets one first; where the
        # order follows a hash of the name (ext4), copies are added until one
        # is met first.
        own.unlink()
        if backend.folders:
            own.parent.rmdir()
        places = iter(store / f"a-copy-{n}" / own.name for n in range(32))
        _place(next(places), copied)
        _place(own, saved)
        while runvault._find_simulation_file(record.simulation_id) == own:
            _place(next(places), copied)
        logs.clear()

        # A full lookup by ID meets a copy...
        if copy == "damaged":
            with pytest.raises(orjson.JSONDecodeError):
                runvault.load_simulation_result(record.simulation_id)
        else:
            assert runvault.load_simulation_result(record.simulation_id).result == {"by hand": [0.0]}
        # ...the cache lookup answers with the identity's own file.
        assert runvault.find_simulation_result(**identity(kwargs)) == record
        assert logs.records == []

        # A rebound load or lookup is called instead, and meets the copy.
        for name in ("load_simulation_result", "_find_simulation_file"):
            with monkeypatch.context() as patch:
                original = getattr(runvault, name)
                patch.setattr(runvault, name, lambda simulation_id, original=original: original(simulation_id))
                if copy == "damaged":
                    with pytest.raises(orjson.JSONDecodeError):
                        runvault.find_simulation_result(**identity(kwargs))
                else:
                    assert runvault.find_simulation_result(**identity(kwargs)).result == {"by hand": [0.0]}

    def test_goes_through_the_module_functions(self, store, logs, save_kwargs, identity, monkeypatch):
        loaded = []
        monkeypatch.setattr(runvault, "_compute_simulation_id", lambda **fields: "id-from-namespace")
        monkeypatch.setattr(runvault, "load_simulation_result", lambda *args: loaded.append(args) or "sentinel")
        assert runvault.find_simulation_result(**identity(save_kwargs())) == "sentinel"
        assert loaded == [("id-from-namespace",)]


class Strict:
    """A record that only has the attributes it was given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


RECORD = Strict(component_name="coupler", factory_name="coupler", pdk_name="generic", status="success")


@pytest.mark.parametrize(
    ("record", "filters", "expected"),
    [
        (RECORD, (None, None, None, None), True),
        (RECORD, ("coupler", "coupler", "generic", "success"), True),
        (RECORD, ("mmi", None, None, None), False),
        (RECORD, (None, None, None, "error"), False),
        (RECORD, ("", None, None, None), False),
        (Strict(component_name="", factory_name="f", pdk_name=None, status="success"), ("", None, None, None), True),
        (
            Strict(component_name="c", factory_name="f", pdk_name=None, status="success"),
            (None, None, "generic", None),
            False,
        ),
        # attributes are read only for given filters, and not after a failed test
        (Strict(), (None, None, None, None), True),
        (Strict(status="error"), (None, None, None, "error"), True),
        (Strict(component_name="other"), ("coupler", "coupler", "generic", "success"), False),
    ],
)
def test_matches_filters(record, filters, expected):
    assert runvault._matches_filters(record, *filters) is expected


def test_matches_filters_uses_the_records_inequality():
    class Loose:
        def __ne__(self, other):
            return 0  # falsy: counts as equal

    record = Strict(component_name=Loose(), factory_name="f")
    assert runvault._matches_filters(record, "anything", "f", None, None) is True
    with pytest.raises(AttributeError):
        runvault._matches_filters(types.SimpleNamespace(), "c", None, None, None)
