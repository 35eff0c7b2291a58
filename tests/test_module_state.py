"""Each module keeps its own state through re-imports and while one is under way."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# On both twins: the children run the plain one with TESSALINE_PLAIN_PATHS=1.
pytestmark = pytest.mark.usefixtures("twin")

PRELUDE = """
import importlib, sys, threading
from tessaline.core import errwatch, runvault

class Dump:
    def model_dump(self):
        return {"points": 3}

def compute():
    return runvault._compute_simulation_id("c", "f", {"g": 0.2}, {}, Dump(), "circuit")

def reimport(module):
    sys.modules.pop(module.__name__)
    return importlib.import_module(module.__name__)

errwatch._enabled = True
errwatch.MAX_BUFFER_SIZE = 1 << 62  # never flushes: nothing leaves the process
"""


def _run(code: str) -> str:
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_state_survives_a_reimport_and_a_rebinding_after_it_is_seen_at_once():
    out = _run(
        """
        first = compute()
        errwatch.track_warning("before")
        assert reimport(runvault) is runvault and reimport(errwatch) is errwatch

        class Marker(Exception):
            pass

        class BrokenJson:
            def dumps(self, *args, **kwargs):
                raise Marker

        standard_json = runvault.json
        runvault.json = BrokenJson()
        try:
            compute()
        except Marker:
            print("rebound json used")
        runvault.json = standard_json
        print("same id:", compute() == first)

        errwatch._buffer = fresh = []
        errwatch.track_warning("after")
        print("fresh buffer:", [entry["message"] for entry in fresh])
        """
    )
    assert out.splitlines() == ["rebound json used", "same id: True", "fresh buffer: ['after']"]


def test_calls_from_another_thread_meet_no_gap_while_the_modules_are_reimported():
    out = _run(
        """
        sys.setswitchinterval(1e-6)
        expected = compute()
        stop = threading.Event()
        failures, calls = [], [0]

        def caller():
            while not stop.is_set():
                try:
                    assert compute() == expected
                    errwatch.track_warning("during")
                    errwatch._buffer.clear()
                except BaseException as error:
                    failures.append(repr(error))
                    return
                calls[0] += 1

        thread = threading.Thread(target=caller)
        thread.start()
        for _ in range(500):
            assert reimport(runvault) is runvault and reimport(errwatch) is errwatch
        stop.set()
        thread.join()
        print(failures, calls[0] > 0)
        """
    )
    assert out.splitlines() == ["[] True"]
