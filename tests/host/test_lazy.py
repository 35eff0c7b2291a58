"""Lazy module proxies: a name the module lacks fails with the module's own error."""

from __future__ import annotations

import importlib
import sys
import textwrap

import pytest
from tessaline.core.lazy import lazy_import

# A module that answers some names itself (module __getattr__) and refuses the rest its own way.
ANSWERING_MODULE = """
def __getattr__(name):
    if name.startswith("made_"):
        return name.upper()
    raise AttributeError(f"answering module refuses {name!r}")
"""


def _error_of(read):
    with pytest.raises(AttributeError) as caught:
        read()
    error = caught.value
    return type(error), error.args, error.name, getattr(error.obj, "__name__", error.obj)


@pytest.fixture(params=["orjson", "json", "lazy_answering_module"])
def module_name(request, tmp_path, monkeypatch):
    if request.param == "lazy_answering_module":
        (tmp_path / f"{request.param}.py").write_text(textwrap.dedent(ANSWERING_MODULE))
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.delitem(sys.modules, request.param, raising=False)
    return request.param


@pytest.mark.parametrize("reads_before", [0, 1, 2], ids=["first-read", "after-import", "after-two-reads"])
def test_missing_attribute_raises_the_modules_own_error(module_name, reads_before):
    proxy = lazy_import(module_name)
    for _ in range(reads_before):
        assert proxy.__name__ == module_name
    module = importlib.import_module(module_name)
    assert _error_of(lambda: proxy.nope) == _error_of(lambda: module.nope)
    assert _error_of(lambda: proxy.nope) == _error_of(lambda: module.nope)
    assert hasattr(proxy, "nope") is False
    assert getattr(proxy, "nope", "default") == "default"


def test_module_getattr_still_answers_after_import(module_name):
    proxy = lazy_import(module_name)
    module = importlib.import_module(module_name)
    assert proxy.__name__ == module_name
    if module_name == "lazy_answering_module":
        assert proxy.made_here == module.made_here == "MADE_HERE"
    assert repr(proxy) == f"<lazy module {module_name!r}>"
