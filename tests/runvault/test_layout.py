"""Result file layout (simulations dir / type / component_ID.json) and the lookup
of a file by its ID alone."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from tessaline.core import runvault

SID = "0d7508e12ca9acfd"
OTHER = "1111222233334444"


def _touch(path: Path, text: str = "{}") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def _tree(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


class TestFilePath:
    def test_creates_the_directories_but_not_the_file(self, store, backend):
        path = runvault.get_simulation_file_path("circuit", "coupler", SID)
        assert type(path) is type(store)
        assert path == store / "circuit" / f"coupler_{SID}.json"
        assert path.parts[-2:] == ("circuit", f"coupler_{SID}.json")
        # An object store's folders exist only while a file lies in them, and
        # the store creates none there (making one may create a bucket).
        assert (store / "circuit").is_dir() or not backend.folders
        assert not path.exists()

    def test_existing_directory_is_no_error_and_names_are_not_changed(self, store):
        first = runvault.get_simulation_file_path("circuit", "ring_5µm radius", SID)
        second = runvault.get_simulation_file_path("circuit", "ring_5µm radius", SID)
        assert first == second == store / "circuit" / f"ring_5µm radius_{SID}.json"

    @pytest.mark.local_store(reason="an object store holds a file and a folder of one name side by side")
    def test_type_path_that_is_a_file_raises(self, store):
        _touch(store / "circuit")
        with pytest.raises(FileExistsError):
            runvault.get_simulation_file_path("circuit", "coupler", SID)

    def test_directory_is_asked_for_at_every_call(self, tmp_path, monkeypatch):
        roots = iter([tmp_path / "a", tmp_path / "b"])
        monkeypatch.setattr(runvault, "get_simulations_dir", lambda: next(roots))
        assert runvault.get_simulation_file_path("t", "c", SID).parent == tmp_path / "a" / "t"
        assert runvault.get_simulation_file_path("t", "c", SID).parent == tmp_path / "b" / "t"


BAD_PIECES = [
    ("a/b", "coupler"),
    ("a\\b", "coupler"),
    ("a\0b", "coupler"),
    ("", "coupler"),
    (".", "coupler"),
    ("..", "coupler"),
    ("/abs", "coupler"),
    ("circuit", "a/b"),
    ("circuit", "../escape"),
    ("circuit", "a\\b"),
    ("circuit", "a\0b"),
]


@pytest.mark.parametrize(("simulation_type", "component_name"), BAD_PIECES)
class TestPathPiecesAreChecked:
    """A type or component name that is not one plain path piece is refused
    before anything touches the disk."""

    def test_file_path(self, store, tmp_path, simulation_type, component_name):
        before = _tree(tmp_path)
        with pytest.raises(ValueError):
            runvault.get_simulation_file_path(simulation_type, component_name, SID)
        assert _tree(tmp_path) == before
        assert not store.exists()

    def test_save(self, store, tmp_path, logs, save_kwargs, simulation_type, component_name):
        before = _tree(tmp_path)
        kwargs = save_kwargs(simulation_type=simulation_type, component_name=component_name)
        with pytest.raises(ValueError):
            runvault.save_simulation_result(**kwargs)
        assert _tree(tmp_path) == before
        assert logs.records == []


class TestLookup:
    def test_no_simulations_directory(self, store):
        assert runvault._find_simulation_file(SID) is None
        assert not store.exists()

    def test_finds_any_type_and_component_from_the_id(self, store):
        target = _touch(store / "fdtd" / f"mmi_1x2_v2_{SID}.json")
        _touch(store / "circuit" / f"coupler_{OTHER}.json")
        found = runvault._find_simulation_file(SID)
        assert found == target and type(found) is type(store)
        assert runvault._find_simulation_file(OTHER) == store / "circuit" / f"coupler_{OTHER}.json"

    def test_empty_component_name_is_found(self, store):
        target = _touch(store / "circuit" / f"_{SID}.json")
        assert runvault._find_simulation_file(SID) == target

    @pytest.mark.parametrize(
        "misplaced",
        [
            f"coupler_{SID}.json",
            f"circuit/nested/coupler_{SID}.json",
            f"circuit/coupler{SID}.json",
            f"circuit/coupler_{SID}.json.bak",
            f"circuit/coupler_{SID}x.json",
        ],
        ids=["top-level", "sub-directory", "no-underscore", "other-suffix", "longer-id"],
    )
    def test_misplaced_or_misnamed_files_are_not_found(self, store, misplaced):
        _touch(store / misplaced)
        (store / "circuit").mkdir(parents=True, exist_ok=True)
        assert runvault._find_simulation_file(SID) is None

    def test_unknown_id_visits_every_type_and_creates_nothing(self, store):
        for kind in ("circuit", "fdtd", "mode"):
            _touch(store / kind / f"c_{OTHER}.json")
        _touch(store / "stray.txt")
        before = _tree(store)
        assert runvault._find_simulation_file(SID) is None
        assert _tree(store) == before


PATTERN_IDS = ["*", "?", "[", "*" * 16, "?" * 16, "[0-9a-f]*", f"{SID[:15]}?", f"{SID[:15]}[0-9a-f]", "**"]


@pytest.mark.parametrize("pattern", PATTERN_IDS)
def test_ids_are_matched_literally(store, logs, pattern):
    for kind, component in (("circuit", "coupler"), ("fdtd", "mmi")):
        _touch(store / kind / f"{component}_{SID}.json")
    before = _tree(store)
    assert runvault._find_simulation_file(pattern) is None
    assert runvault.load_simulation_result(pattern) is None
    assert runvault.delete_simulation_result(pattern) is False
    assert _tree(store) == before
    assert logs.records == []


def test_id_with_pattern_characters_finds_its_own_file(store):
    literal = _touch(store / "circuit" / "coupler_[ab]*?.json")
    _touch(store / "circuit" / "coupler_a.json")
    assert runvault._find_simulation_file("[ab]*?") == literal
    assert runvault._find_simulation_file("a") == store / "circuit" / "coupler_a.json"


@pytest.mark.needs("posix")
@pytest.mark.local_store(reason="symbolic links are local")
def test_type_entries_that_are_files_are_skipped(store):
    _touch(store / f"circuit_{SID}.json")
    os.symlink(store / f"circuit_{SID}.json", store / "link")
    target = _touch(store / "z" / f"c_{SID}.json")
    assert runvault._find_simulation_file(SID) == target
