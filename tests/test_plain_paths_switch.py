"""TESSALINE_PLAIN_PATHS=1 closes every gate of both modules for a whole process.

The suite tests the plain twin by closing the gates in its own process (the
`twin` fixture). This test keeps showing that the environment switch, read
when the first module is created, does the same: a child process runs the
operations that open every gate on the fast twin, with and without the
switch, and reports the gates' own state.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.support.suite import PORTABLE_FILES, REPOSITORY

pytest.importorskip("upath")

CHILD = textwrap.dedent(
    """
    import json, sys, tempfile
    from pathlib import Path

    sys.path.insert(0, sys.argv[1])
    from tessaline.core import errwatch, runvault
    from upath import UPath

    from tests.support.helpers import save_find_delete_clear
    from tests.support.intake_stand import IntakeStand
    from tests.support.twins import open_gates

    with tempfile.TemporaryDirectory() as folder:
        runvault.get_simulations_dir = lambda: Path(folder) / "simulations"
        save_find_delete_clear()
    runvault.get_simulations_dir = lambda: UPath("memory://switch/simulations")
    save_find_delete_clear()
    with IntakeStand("answers") as stand:
        errwatch.INTAKE_URL = stand.url
        errwatch._buffer.extend([{"message": "one"}])
        errwatch._flush()
        assert stand.wait_for(1)
    print(json.dumps({"runvault": open_gates(runvault), "errwatch": open_gates(errwatch)}))
    """
)
# The gates those operations reach (the S3 gate needs a server: its test
# in tests/runvault runs on both twins in the suite's own process).
REACHED = {
    "runvault": {"identity", "own_lookup", "own_removal", "fspath"}
    | ({"local_path"} if os.name == "posix" and not PORTABLE_FILES else set()),
    "errwatch": {"with.__enter__", "with.__exit__", "genuine_httpx"},
}


def gates_in_a_child(switch: str | None) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALINE_")}
    if switch is not None:
        env["TESSALINE_PLAIN_PATHS"] = switch
    # Under AddressSanitizer: interpreter start-up and shut-down are not under test.
    env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:detect_leaks=0" if env.get("ASAN_OPTIONS") else "detect_leaks=0"
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(REPOSITORY)], capture_output=True, text=True, timeout=120, env=env
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_environment_switch_closes_every_gate():
    fast = gates_in_a_child(None)
    assert {module: {name for name in names if fast[module][name]} for module, names in REACHED.items()} == REACHED
    plain = gates_in_a_child(" Yes ")  # read as pyproject.toml's build switches are
    assert {module: [name for name, open in gates.items() if open] for module, gates in plain.items()} == {
        "runvault": [],
        "errwatch": [],
    }
