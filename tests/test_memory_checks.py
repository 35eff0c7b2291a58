"""Memory-growth checks skip, and say why, where the block count is unavailable."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent
GROWTH_CHECKS = [
    "runvault/test_references.py::test_repeated_calls_do_not_grow_memory",
    "errwatch/test_references.py::test_repeated_calls_do_not_grow_memory",
]


def test_growth_checks_skip_when_the_allocator_keeps_no_count():
    env = dict(os.environ, PYTHONMALLOC="malloc")
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
    out = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "pytest",
            "-p",
            "no:cacheprovider",
            "-q",
            "-rs",
            *(str(TESTS / check) for check in GROWTH_CHECKS),
        ],
        cwd=TESTS.parent,
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    summary = out.stdout.strip().splitlines()[-1]
    assert " skipped" in summary and "passed" not in summary and "failed" not in summary, out.stdout
    assert "sys.getallocatedblocks() is 0" in out.stdout
