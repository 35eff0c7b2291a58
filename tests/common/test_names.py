"""Every name a function of either module uses is looked up in its module's
namespace when it is used, with the builtins as the fallback."""

from __future__ import annotations

import builtins
import hashlib
import traceback

import pytest
from tessaline.core import errwatch, runvault

from tests.support.suite import Dump

_ERROR = ValueError("v")

# module: (a name the function uses, its object, a call of the function)
CALLS = {
    "runvault": (
        runvault,
        "hashlib",
        hashlib,
        lambda: runvault._compute_simulation_id("c", "f", {}, {}, Dump({}), "t"),
    ),
    "errwatch": (errwatch, "traceback", traceback, lambda: errwatch._normalize_error(_ERROR)),
}


@pytest.mark.parametrize(
    ("module", "missing"), [(runvault, "json"), (errwatch, "traceback")], ids=["runvault", "errwatch"]
)
def test_missing_name_raises_name_error(monkeypatch, module, missing):
    call = CALLS[module.__name__.rpartition(".")[2]][3]
    monkeypatch.delattr(module, missing)
    with pytest.raises(NameError, match=rf"^name '{missing}' is not defined$"):
        call()


@pytest.mark.parametrize(("module", "name", "value", "call"), CALLS.values(), ids=CALLS.keys())
def test_builtins_are_the_fallback(monkeypatch, module, name, value, call):
    expected = call()
    monkeypatch.delattr(module, name)
    monkeypatch.setattr(builtins, name, value, raising=False)
    assert call() == expected
