"""Lazy imports: a name is bound now, its module is imported on first use."""

from __future__ import annotations

import importlib
from typing import Any


class _LazyModule:
    """Stands for a module; the first attribute access imports it."""

    __slots__ = ("_name", "_module")

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_module", None)

    def __getattr__(self, attr: str) -> Any:
        module = self._module
        if module is None:
            module = importlib.import_module(self._name)
            object.__setattr__(self, "_module", module)
        return getattr(module, attr)

    def __repr__(self) -> str:
        return f"<lazy module {self._name!r}>"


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
