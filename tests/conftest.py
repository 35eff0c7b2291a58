"""Fixtures shared by every test folder.

Every test that touches the disk works in its own temporary simulations
directory: the store asks `runvault.get_simulations_dir` for it at every call,
so rebinding that module attribute moves the whole store. The store's logger
is replaced the same way, by the one logger stub of the suite.
"""

from __future__ import annotations

import multiprocessing
import os
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from tessaline.core import runvault

SUBINTERPRETERS = Path(__file__).with_name("subinterpreters.py")


def _switched_on(variable: str) -> bool:
    """An environment switch as pyproject.toml's build overrides read it."""
    return os.environ.get(variable, "").strip().lower() in {"1", "true", "yes", "on", "y"}


# What a test may need of the platform or of the build, and the reason it gives
# when it skips without it: `@pytest.mark.needs("fork", "posix")`. The portable
# build (tools/dev.sh portable) sets TESSALINE_PORTABLE_FILES for its tests.
NEEDS = {
    "posix": (os.name == "posix", "POSIX file modes, owners and symbolic links"),
    "fork": ("fork" in multiprocessing.get_all_start_methods(), "processes started by fork"),
    "native_files": (
        os.name == "posix" and not _switched_on("TESSALINE_PORTABLE_FILES"),
        "the store's native file calls, which this build leaves out (TESSALINE_PORTABLE_FILES)"
        if os.name == "posix"
        else "the store's native file calls, which exist on POSIX only",
    ),
}


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", f"needs(*features): skip unless all are here; features: {', '.join(NEEDS)}")


def pytest_runtest_setup(item: pytest.Item) -> None:
    for marker in item.iter_markers("needs"):
        for feature in marker.args:
            present, reason = NEEDS[feature]
            if not present:
                pytest.skip(f"needs {reason}")


class LogRecorder:
    """Stands in for the package logger and keeps (level, text) pairs."""

    def __init__(self) -> None:
        self.records: list[tuple[str, object]] = []

    def debug(self, text: object) -> None:
        self.records.append(("debug", text))

    def warning(self, text: object) -> None:
        self.records.append(("warning", text))

    def at(self, level: str) -> list[object]:
        return [text for lvl, text in self.records if lvl == level]

    def clear(self) -> None:
        self.records.clear()


@pytest.fixture
def allocated_blocks():
    """`sys.getallocatedblocks`, or a skip where the interpreter counts nothing.

    With PYTHONMALLOC=malloc (the sanitizer runs) the count is always 0, and a
    check that memory does not grow would pass without checking anything.
    """
    if sys.getallocatedblocks() == 0:
        pytest.skip("sys.getallocatedblocks() is 0: this allocator (e.g. PYTHONMALLOC=malloc) keeps no count")
    return sys.getallocatedblocks


@pytest.fixture(scope="session")
def run_in_subinterpreter():
    """`subinterpreters.run_in_subinterpreter`, whichever private module this CPython has."""
    return runpy.run_path(str(SUBINTERPRETERS))["run_in_subinterpreter"]


@pytest.fixture(scope="session")
def subinterpreters_helper() -> Path:
    """Path of the helper module, for scripts run in a child process."""
    return SUBINTERPRETERS


@pytest.fixture
def store(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A simulations directory that does not exist yet; the store is pointed at it."""
    root = tmp_path / "simulations"
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    return root


@pytest.fixture
def logs(monkeypatch: pytest.MonkeyPatch) -> LogRecorder:
    """Every logger the store asks for is this recorder."""
    recorder = LogRecorder()
    monkeypatch.setattr(runvault, "log", lambda: recorder)
    return recorder


@pytest.fixture(scope="session")
def run_python():
    """Run a script in a fresh interpreter (no TESSALINE_* settings); returns its stdout.

    Leak checking is switched off in the child when the suite runs under
    AddressSanitizer: interpreter start-up and shut-down are not under test there.
    """

    def run(script):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALINE_")}
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr
        return out.stdout

    return run
