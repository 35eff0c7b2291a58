"""The store's files include only files of their own layer or below, as the
layers table of docs/internals.md draws them, and every file has a layer."""

import fnmatch
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STORE = ROOT / "core" / "runvault"
LAYER_ROW = re.compile(r"^\| (\d+), [^|]+\| ([^|]+)\|")
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def layer_patterns() -> list[tuple[int, str]]:
    """(layer, file pattern) from the table: a name without a suffix stands for its .hpp and .cpp."""
    text = (ROOT / "docs" / "internals.md").read_text(encoding="utf-8")
    section = text.split("## Layers of the store", 1)[1]
    patterns = []
    for line in section.splitlines():
        if match := LAYER_ROW.match(line):
            for name in re.findall(r"`([^`]+)`", match[2]):
                patterns.append((int(match[1]), name if "." in name else f"{name}.*"))
    return patterns


def layer_of(file: str, patterns: list[tuple[int, str]]) -> int | None:
    layers = {layer for layer, pattern in patterns if fnmatch.fnmatchcase(file, pattern)}
    assert len(layers) <= 1, f"{file} stands in layers {sorted(layers)}"
    return layers.pop() if layers else None


def test_every_store_file_includes_only_its_own_layer_or_below():
    patterns = layer_patterns()
    assert {layer for layer, _ in patterns} == {1, 2, 3, 4, 5}
    upward = []
    for path in sorted(STORE.glob("*.[ch]pp")):
        own = layer_of(path.name, patterns)
        assert own is not None, f"{path.name} has no layer in docs/internals.md"
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included.startswith("common/"):
                continue  # the binding layer, below every layer of the store
            theirs = layer_of(included, patterns)
            assert theirs is not None, f"{path.name} includes {included}, which has no layer"
            if theirs > own:
                upward.append(f"{path.name} (layer {own}) includes {included} (layer {theirs})")
    assert upward == []


def test_the_binding_layer_includes_neither_module():
    for path in sorted((ROOT / "core" / "common").glob("*.[ch]pp")):
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            assert not included.startswith(("runvault/", "errwatch/")), f"{path.name} includes {included}"
            assert (ROOT / "core" / "common" / included).exists() or included.startswith("common/"), (
                f"{path.name} includes {included}"
            )
