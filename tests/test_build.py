"""The installed modules are built for the interpreter that runs them."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import sysconfig
import textwrap

import pytest

MODULES = ["tessaline.core.runvault", "tessaline.core.errwatch"]


@pytest.mark.parametrize("name", MODULES)
def test_module_file_carries_the_running_interpreters_tag(name):
    origin = importlib.util.find_spec(name).origin
    assert origin.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


@pytest.mark.parametrize("name", MODULES)
def test_no_version_mismatch_warning_on_the_version_it_was_built_for(name):
    # A fresh process, so the module's create step runs under the recorder.
    script = textwrap.dedent(
        f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {name}
        print([str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)])
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]", out.stdout
