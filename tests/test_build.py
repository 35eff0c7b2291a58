"""The installed modules are built for the interpreter that runs them."""

from __future__ import annotations

import importlib.util
import sysconfig

import pytest

MODULES = ["tessaline.core.runvault", "tessaline.core.errwatch"]


@pytest.mark.parametrize("name", MODULES)
def test_module_file_carries_the_running_interpreters_tag(name):
    origin = importlib.util.find_spec(name).origin
    assert origin.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
