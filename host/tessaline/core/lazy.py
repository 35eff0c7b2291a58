"""Lazy imports: a name is bound now, its module is imported on first use."""

from __future__ import annotations

import importlib
from typing import Any


class _LazyModule:
    """Stands for a module; the first attribute access imports it.

    Once imported, the proxy shares the module's namespace dict as its own,
    so later attribute reads are plain instance-dict reads of live values.
    The module name lives in a slot, outside that dict, so a name the module
    lacks still reaches the module and fails with the module's own error.
    """

    __slots__ = ("_lazy_name", "__dict__")

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "_lazy_name", name)

    def __getattr__(self, attr: str) -> Any:
        module = importlib.import_module(object.__getattribute__(self, "_lazy_name"))
        object.__setattr__(self, "__dict__", module.__dict__)
        return getattr(module, attr)

    def __setattr__(self, attr: str, value: Any) -> None:
        raise AttributeError(f"lazy module proxies are read-only: cannot set {attr!r}")

    def __repr__(self) -> str:
        namespace = object.__getattribute__(self, "__dict__")
        return f"<lazy module {namespace.get('__name__') or object.__getattribute__(self, '_lazy_name')!r}>"


class _LazyObject:
    """Stands for one name of a module, resolved afresh at every use."""

    __slots__ = ("_module", "_attr")

    def __init__(self, module: str, attr: str) -> None:
        object.__setattr__(self, "_module", module)
        object.__setattr__(self, "_attr", attr)

    def _resolve(self) -> Any:
        return getattr(importlib.import_module(self._module), self._attr)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._resolve()(*args, **kwargs)

    def __getattr__(self, attr: str) -> Any:
        return getattr(self._resolve(), attr)

    def __str__(self) -> str:
        return str(self._resolve())

    def __format__(self, spec: str) -> str:
        return format(self._resolve(), spec)

    def __repr__(self) -> str:
        return f"<lazy {self._module}.{self._attr}>"


def lazy_import(module: str, name: str | None = None) -> Any:
    """Return a proxy for `module`, or for `module.name`, that imports on first use."""
    if name is None:
        return _LazyModule(module)
    return _LazyObject(module, name)
