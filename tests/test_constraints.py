"""tools/constraints.txt pins every package that the development environments
ask for by name, at a version that pyproject.toml's ranges allow: a new or
changed requirement without a matching pin would let pip resolve (and
backtrack) again on every machine.
"""

from __future__ import annotations

import re
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

REPOSITORY = Path(__file__).resolve().parents[1]


def pins() -> dict[str, Version]:
    text = (REPOSITORY / "tools" / "constraints.txt").read_text(encoding="utf-8")
    found = re.findall(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==(\S+)$", text, re.MULTILINE)
    return {canonicalize_name(name): Version(version) for name, version in found}


def requested() -> list[str]:
    with open(REPOSITORY / "pyproject.toml", "rb") as file:
        pyproject = tomllib.load(file)
    project = pyproject["project"]
    return [
        *pyproject["build-system"]["requires"],
        *(requirement for group in pyproject["dependency-groups"].values() for requirement in group),
        *project["dependencies"],
        *(requirement for extra in project["optional-dependencies"].values() for requirement in extra),
    ]


@pytest.mark.parametrize("text", requested())
def test_each_requirement_is_pinned_within_its_range(text):
    requirement = Requirement(text)
    pinned = pins().get(canonicalize_name(requirement.name))
    assert pinned is not None, f"tools/constraints.txt pins no {requirement.name}"
    assert requirement.specifier.contains(pinned, prereleases=True), f"{requirement.name}=={pinned} is not {text}"
