"""Fixtures shared by every test folder."""

from __future__ import annotations

import runpy
import sys
from pathlib import Path

import pytest

SUBINTERPRETERS = Path(__file__).with_name("subinterpreters.py")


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
