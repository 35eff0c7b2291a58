"""Start-up hook for the sanitizer test run (tools/dev.sh sanitize puts this folder on PYTHONPATH).

Some third-party extension modules (pydantic_core and orjson, both Rust) make a
few small allocations while they initialise that nothing frees when the
interpreter finalises. Their libraries carry no symbols, so a LeakSanitizer
suppression could only name the whole library, and that would also hide leaks
of our own modules, whose calls pass through pydantic_core.

Instead, allocations made *while a foreign extension module is being created
and executed* are ignored, through LeakSanitizer's own `__lsan_disable` /
`__lsan_enable` (a per-thread counter). Everything allocated afterwards, in
every call into those libraries, stays checked. Modules of the `tessaline`
package are never covered: their initialisation is checked like the rest.
"""

from __future__ import annotations

import ctypes  # loaded before the hook is installed, since it is an extension module itself
import importlib.machinery

_OURS = "tessaline"


def _lsan_switches():
    process = ctypes.CDLL(None)
    try:
        return (process.__lsan_disable, process.__lsan_enable)
    except AttributeError:  # not running under LeakSanitizer: nothing to do
        return ()


_LSAN = _lsan_switches()


def _foreign(name: str) -> bool:
    return not (name == _OURS or name.startswith(_OURS + "."))


def _wrap(method):
    def call(self, target):
        # An extension module's loader is made for that one module and knows its name.
        runtime = _LSAN if _foreign(self.name) else ()
        if not runtime:
            return method(self, target)
        disable, enable = runtime
        disable()
        try:
            return method(self, target)
        finally:
            enable()

    call.__name__ = method.__name__
    call.__qualname__ = method.__qualname__
    call.__doc__ = method.__doc__
    return call


_loader = importlib.machinery.ExtensionFileLoader
_loader.create_module = _wrap(_loader.create_module)
_loader.exec_module = _wrap(_loader.exec_module)
