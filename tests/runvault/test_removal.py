"""Deleting one result by ID and clearing every result that a listing returns."""

from __future__ import annotations

import datetime as dt
import os
from pathlib import Path

import pytest
from tessaline.core import runvault


class VanishingPath(type(Path())):
    """A path whose file is removed by someone else right after it was seen to exist."""

    def exists(self, *args, **kwargs):
        present = super().exists(*args, **kwargs)
        if present:
            os.unlink(self)
        return present


@pytest.fixture
def three(store, logs, save_kwargs, clock):
    """Three results: coupler/circuit (oldest), coupler/fdtd with an error, mmi/circuit."""
    clock(dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3))
    records = [
        runvault.save_simulation_result(**save_kwargs()),
        runvault.save_simulation_result(**save_kwargs(simulation_type="fdtd", status="error")),
        runvault.save_simulation_result(**save_kwargs(component_name="mmi", factory_name="mmi1x2")),
    ]
    logs.clear()
    return records


def _files(store: Path) -> list[str]:
    return sorted(p.name for p in store.rglob("*.json"))


class TestDelete:
    def test_unknown_id(self, three, store, logs):
        assert runvault.delete_simulation_result("0123456789abcdef") is False
        assert len(_files(store)) == 3
        assert logs.records == []

    def test_existing_id_then_again(self, three, store, logs):
        target = three[0]
        path = store / "circuit" / f"coupler_{target.simulation_id}.json"
        assert runvault.delete_simulation_result(target.simulation_id) is True
        assert not path.exists()
        assert logs.records == [("debug", f"Deleted simulation file: {path}")]
        logs.clear()
        assert runvault.delete_simulation_result(target.simulation_id) is False
        assert logs.records == []
        assert runvault.load_simulation_result(target.simulation_id) is None

    def test_last_result_of_a_type_leaves_its_directory(self, three, store, backend):
        assert runvault.delete_simulation_result(three[1].simulation_id) is True
        # An object store has no folders: one exists only while a file lies in it.
        assert (store / "fdtd").is_dir() == backend.folders
        assert [r.simulation_type for r in runvault.list_simulation_results()] == ["circuit", "circuit"]

    @pytest.mark.local_store(reason="the race is staged by a local path class")
    def test_file_vanishing_before_removal_is_not_an_error(self, three, store, logs, monkeypatch):
        real = store / "circuit" / f"coupler_{three[0].simulation_id}.json"
        monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: VanishingPath(real))
        assert runvault.delete_simulation_result(three[0].simulation_id) is False
        assert not real.exists()
        assert logs.at("debug") == []

    def test_path_given_by_lookup_that_never_existed(self, store, logs, monkeypatch):
        monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: store / "x" / "gone.json")
        assert runvault.delete_simulation_result("0123456789abcdef") is False
        assert logs.records == []

    @pytest.mark.local_store(reason="the failure is staged by a local path class")
    def test_failing_removal_propagates_and_the_file_stays(self, three, store, monkeypatch):
        class Stuck(type(Path())):
            def unlink(self, missing_ok=False):
                raise PermissionError(13, "Permission denied", str(self))

        real = store / "circuit" / f"coupler_{three[0].simulation_id}.json"
        monkeypatch.setattr(runvault, "_find_simulation_file", lambda simulation_id: Stuck(real))
        with pytest.raises(PermissionError):
            runvault.delete_simulation_result(three[0].simulation_id)
        assert real.exists()


class TestClear:
    def test_everything(self, three, store, logs, backend):
        assert runvault.clear_simulation_results() == 3
        assert _files(store) == []
        deleted = [text for text in logs.at("debug") if text.startswith("Deleted simulation file: ")]
        assert len(deleted) == 3
        # newest first
        assert [text.rsplit("_", 1)[1][:16] for text in deleted] == [r.simulation_id for r in reversed(three)]
        assert logs.records[-1] == ("debug", "Cleared 3 simulation result(s)")
        # An object store has no folders: one exists only while a file lies in it.
        assert not backend.folders or sorted(p.name for p in store.iterdir()) == ["circuit", "fdtd"]

    def test_component_filter_takes_every_status_and_type(self, three, store, logs):
        assert runvault.clear_simulation_results(component_name="coupler") == 2
        assert _files(store) == [f"mmi_{three[2].simulation_id}.json"]
        assert logs.records[-1] == ("debug", "Cleared 2 simulation result(s)")

    @pytest.mark.parametrize(
        ("filters", "count", "left"),
        [
            ({"simulation_type": "circuit"}, 2, [1]),
            ({"factory_name": "mmi1x2"}, 1, [0, 1]),
            ({"pdk_name": "generic", "simulation_type": "fdtd"}, 1, [0, 2]),
        ],
    )
    def test_filters(self, three, store, logs, filters, count, left):
        assert runvault.clear_simulation_results(**filters) == count
        assert {r.simulation_id for r in runvault.list_simulation_results()} == {three[i].simulation_id for i in left}
        assert ("debug", f"Cleared {count} simulation result(s)") in logs.records

    def test_nothing_matches(self, three, store, logs):
        assert runvault.clear_simulation_results(component_name="nobody") == 0
        assert runvault.clear_simulation_results(pdk_name="") == 0
        assert len(_files(store)) == 3
        assert logs.records == []

    def test_no_simulations_directory(self, store, logs):
        assert runvault.clear_simulation_results() == 0
        assert logs.records == [] and not store.exists()

    def test_corrupt_files_survive_and_are_reported_each_time(self, three, store, logs):
        corrupt = store / "circuit" / "broken_0000000000000001.json"
        corrupt.write_bytes(b"{")
        assert runvault.clear_simulation_results() == 3
        assert logs.at("warning") == [f"Failed to parse simulation file: {corrupt}"]
        logs.clear()
        assert runvault.clear_simulation_results() == 0
        assert logs.records == [("warning", f"Failed to parse simulation file: {corrupt}")]
        assert corrupt.exists()

    def test_records_not_found_again_by_id_are_not_counted(self, three, store, logs):
        for record in three:
            path = runvault._find_simulation_file(record.simulation_id)
            # Renamed by writing the bytes anew, not by rename(): on S3 that is
            # CopyObject, which radosgw's SQLite back end answers with 200
            # while writing nothing.
            path.with_name(f"renamed-{record.simulation_id[:4]}.json").write_bytes(path.read_bytes())
            path.unlink()
        assert runvault.clear_simulation_results() == 0
        assert logs.records == [("debug", "Cleared 0 simulation result(s)")]
        assert len(_files(store)) == 3

    def test_a_file_holding_another_result_survives_clearing_and_goes_by_its_names_id(self, misplaced, logs):
        # Clearing removes what the listing shows (B, from its own file) and
        # passes over the file it skips; deleting the ID in that file's name removes it.
        assert runvault.clear_simulation_results() == 1
        assert logs.at("warning") == [misplaced.warning]
        assert runvault.load_simulation_result(misplaced.b.simulation_id) is None
        logs.clear()
        assert runvault.delete_simulation_result(misplaced.a.simulation_id) is True
        assert logs.records == [("debug", f"Deleted simulation file: {misplaced.a_path}")]
        assert runvault.list_simulation_results() == []

    @pytest.mark.local_store(reason="the race is staged by a local path class")
    def test_file_vanishing_during_clear_is_passed_over(self, three, store, logs, monkeypatch):
        find = runvault._find_simulation_file
        victim = three[1].simulation_id

        def racing(simulation_id):
            path = find(simulation_id)
            return VanishingPath(path) if simulation_id == victim else path

        monkeypatch.setattr(runvault, "_find_simulation_file", racing)
        assert runvault.clear_simulation_results() == 2
        assert _files(store) == []
        assert logs.records[-1] == ("debug", "Cleared 2 simulation result(s)")

    def test_deletes_through_the_module_function_in_newest_first_order(self, three, logs, monkeypatch):
        asked = []
        monkeypatch.setattr(
            runvault, "delete_simulation_result", lambda simulation_id: asked.append(simulation_id) or 0
        )
        assert runvault.clear_simulation_results() == 0
        assert asked == [r.simulation_id for r in reversed(three)]
        assert logs.records == [("debug", "Cleared 0 simulation result(s)")]

    def test_a_failing_deletion_stops_the_clear(self, three, store, logs, monkeypatch):
        real_delete = runvault.delete_simulation_result
        calls = []

        def second_fails(simulation_id):
            calls.append(simulation_id)
            if len(calls) == 2:
                raise OSError("disk went away")
            return real_delete(simulation_id)

        monkeypatch.setattr(runvault, "delete_simulation_result", second_fails)
        with pytest.raises(OSError, match="disk went away"):
            runvault.clear_simulation_results()
        assert len(calls) == 2
        assert _files(store) == sorted(f"{r.component_name}_{r.simulation_id}.json" for r in three[:2])
        assert not any(text.startswith("Cleared") for text in logs.at("debug"))

    def test_listing_goes_through_the_module_function(self, three, monkeypatch):
        asked = []
        monkeypatch.setattr(runvault, "list_simulation_results", lambda **filters: asked.append(filters) or [])
        assert runvault.clear_simulation_results(component_name="coupler", pdk_name="generic") == 0
        assert asked == [
            {"component_name": "coupler", "factory_name": None, "simulation_type": None, "pdk_name": "generic"}
        ]


@pytest.mark.local_store(reason="only a local save writes a temporary file")
@pytest.mark.parametrize("type_filter", [None, "circuit"])
def test_clear_removes_the_old_temporaries_of_killed_saves(store, save_kwargs, type_filter):
    # What a worker killed mid-save leaves: hidden temporaries beside the
    # results. A clear removes those older than a day from the folders its
    # listing scans, whatever it clears; younger ones may belong to a save
    # under way, and other files are not the store's.
    record = runvault.save_simulation_result(**save_kwargs())
    runvault.save_simulation_result(**save_kwargs(simulation_type="fdtd"))
    day_and_a_minute_ago = dt.datetime.now().timestamp() - 24 * 3600 - 60
    local = Path(getattr(store, "path", store))  # a file:// root by its local path
    folders = {kind: local / kind for kind in ("circuit", "fdtd")}
    old, young, lookalike = ".tsl-0123456789abcdef.tmp", ".tsl-fedcba9876543210.tmp", ".tsl-0123456789ABCDEF.tmp"
    for folder in folders.values():
        for name in (old, young, lookalike):
            (folder / name).write_bytes(b'{"partial": ')
        for name in (old, lookalike):
            os.utime(folder / name, (day_and_a_minute_ago, day_and_a_minute_ago))
    assert runvault.list_simulation_results() != []  # listing ignores them
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert runvault.clear_simulation_results(component_name="nothing saved", simulation_type=type_filter) == 0
    left = {
        kind: sorted(p.name for p in folder.iterdir() if p.name.startswith(".")) for kind, folder in folders.items()
    }
    kept = sorted([young, lookalike])
    assert left == {"circuit": kept, "fdtd": sorted([old, *kept]) if type_filter else kept}
