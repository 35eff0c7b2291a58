"""The table of both native modules' functions, for the tests of the binding
layer they share: every function object, argument check, name lookup and
module lifecycle step is made by the same code in each module."""

from __future__ import annotations

import importlib
from types import SimpleNamespace

import pytest

from tests.support.suite import FUNCTIONS

TABLE = [(module, name) for module, names in FUNCTIONS.items() for name in names]


def short(module: str) -> str:
    return module.rpartition(".")[2]


@pytest.fixture(params=list(FUNCTIONS), ids=short)
def native_module(request):
    """Each native module in turn."""
    return importlib.import_module(request.param)


@pytest.fixture(params=TABLE, ids=[f"{short(module)}.{name}" for module, name in TABLE])
def native_function(request):
    """Each function of both modules: the object, its module, and its expected defaults."""
    module_name, name = request.param
    module = importlib.import_module(module_name)
    defaults, kwdefaults = FUNCTIONS[module_name][name]
    return SimpleNamespace(
        module=module,
        module_name=module_name,
        name=name,
        function=module.__dict__[name],
        defaults=defaults,
        kwdefaults=kwdefaults,
    )
