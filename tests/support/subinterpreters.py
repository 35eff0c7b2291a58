"""Run code in a second interpreter of this process, on every supported CPython.

The interpreter's private module for sub-interpreters changed between
versions (3.12: `_xxsubinterpreters`, raising `RunFailedError`; 3.13:
`_interpreters`, returning a description of the uncaught exception). Tests
use `run_in_subinterpreter` only. The file has no imports of its own beyond
the interpreter's, so a child process imports it without the test tools.
"""

from __future__ import annotations

try:
    import _interpreters as _impl
except ImportError:
    import _xxsubinterpreters as _impl


def run_in_subinterpreter(code: str, *, isolated: bool) -> str | None:
    """Run `code` in a new sub-interpreter, then destroy it.

    `isolated` gives it its own GIL and the strict isolation checks; otherwise
    it is a legacy interpreter sharing the main GIL. Returns None when the code
    ran to its end, else a text naming the uncaught exception's type and message.
    """
    if hasattr(_impl, "exec"):
        interp = _impl.create("isolated" if isolated else "legacy")
        try:
            failure = _impl.exec(interp, code)
        finally:
            _impl.destroy(interp)
        return None if failure is None else failure.formatted
    interp = _impl.create(isolated=isolated)
    try:
        _impl.run_string(interp, code)
    except _impl.RunFailedError as error:
        return str(error)
    finally:
        _impl.destroy(interp)
    return None
