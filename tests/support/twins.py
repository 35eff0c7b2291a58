"""The two twins of both native modules, tested in one process.

Every fast path of the modules is a twin of a plain path, and a gate decides
which one runs (core/common/gate.hpp). TESSALINE_PLAIN_PATHS=1 closes every
gate for a whole process; `keep_plain_paths_only` closes them, and lets them
open again, in this running process, through the switch each module's library
exports for the tests. As CPython's test_json runs each test on its C and its
Python twin, the behaviour tests run on both (the `twin` fixture, whose rows
show as `[fast]` and `[plain]` in the test IDs).
"""

from __future__ import annotations

import ctypes
import functools
import importlib
import sys

from tests.support.suite import ERRWATCH, PLAIN_PATHS, RUNVAULT

# The twin of this process: plain where TESSALINE_PLAIN_PATHS=1 closed every
# gate for the whole process, else fast.
PROCESS_TWIN = "plain" if PLAIN_PATHS else "fast"
# The twins a run can test: both, or only the plain one in such a process.
TWINS = ("plain",) if PLAIN_PATHS else ("fast", "plain")
# The plain rows of the S3 tests run on 3.12 only, as the second run of the
# plain twins did before: there they cost about as much as the whole suite
# without them, and the S3 stack is the same on every version.
PLAIN_S3_ROWS = sys.version_info[:2] == (3, 12)


def _exported(module, symbol: str, argtypes: list, restype):
    """A function that the shared library of a native module exports for the tests."""
    function = getattr(ctypes.PyDLL(module.__file__), symbol)
    function.argtypes = argtypes
    function.restype = restype
    return function


def open_gates(module) -> dict[str, bool]:
    """Each gate and kept lookup of a native module by name, and whether it is open now.

    Read from the module's state through the symbol its shared library exports
    for this (tessaline_<module>_open_gates), so its namespace holds no name for it.
    """
    short = module.__name__.rpartition(".")[2]
    return _exported(module, f"tessaline_{short}_open_gates", [ctypes.py_object], ctypes.py_object)(module)


@functools.cache
def _switches() -> tuple:
    # Each library holds its own switch, as each reads the environment's.
    modules = [importlib.import_module(name) for name in (RUNVAULT, ERRWATCH)]
    return tuple(_exported(module, "tessaline_keep_plain_paths_only", [ctypes.c_int], None) for module in modules)


def keep_plain_paths_only(on: bool) -> None:
    """Close every gate of both modules in this process (on), or let them open again (off)."""
    for switch in _switches():
        switch(int(on))
