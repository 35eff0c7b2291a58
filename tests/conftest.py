"""Fixtures shared by every test folder."""

from __future__ import annotations

import sys

import pytest


@pytest.fixture
def allocated_blocks():
    """`sys.getallocatedblocks`, or a skip where the interpreter counts nothing.

    With PYTHONMALLOC=malloc (the sanitizer runs) the count is always 0, and a
    check that memory does not grow would pass without checking anything.
    """
    if sys.getallocatedblocks() == 0:
        pytest.skip("sys.getallocatedblocks() is 0: this allocator (e.g. PYTHONMALLOC=malloc) keeps no count")
    return sys.getallocatedblocks
