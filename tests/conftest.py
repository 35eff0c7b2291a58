"""Fixtures shared by both test suites."""

from __future__ import annotations

import runpy
from pathlib import Path

import pytest

SUBINTERPRETERS = Path(__file__).with_name("subinterpreters.py")


@pytest.fixture(scope="session")
def run_in_subinterpreter():
    """`subinterpreters.run_in_subinterpreter`, whichever private module this CPython has."""
    return runpy.run_path(str(SUBINTERPRETERS))["run_in_subinterpreter"]


@pytest.fixture(scope="session")
def subinterpreters_helper() -> Path:
    """Path of the helper module, for scripts run in a child process."""
    return SUBINTERPRETERS
