"""The installed modules are built for the interpreter that runs them, and
each build that an environment variable switches on gets what it asks for."""

from __future__ import annotations

import importlib.util
import sysconfig
import tomllib

import pytest

from tests.support.suite import REPOSITORY

MODULES = ["tessaline.core.runvault", "tessaline.core.errwatch"]


@pytest.mark.parametrize("name", MODULES)
def test_module_file_carries_the_running_interpreters_tag(name):
    origin = importlib.util.find_spec(name).origin
    assert origin.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_each_build_switch_adds_its_definitions_to_the_others():
    # Several switches may be on at once (CI builds with TESSALINE_WERROR):
    # a later override that sets CMake definitions replaces the earlier ones'
    # unless it appends to them.
    with open(REPOSITORY / "pyproject.toml", "rb") as file:
        overrides = tomllib.load(file)["tool"]["scikit-build"]["overrides"]
    defining = [o for o in overrides if "define" in o.get("cmake", {})]
    assert defining
    for override in defining:
        assert override.get("inherit", {}).get("cmake", {}).get("define") == "append", override["if"]
