"""The native function objects of both modules as Python objects: names,
defaults, attributes, binding as a method, pickling, weak references."""

from __future__ import annotations

import gc
import inspect
import pickle
import pydoc
import re
import weakref

import pytest
from tessaline.core import errwatch, runvault


def test_identity_attributes(native_function):
    function, name = native_function.function, native_function.name
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == native_function.module_name
    assert name in repr(function)
    assert function.__defaults__ == native_function.defaults


def test_keyword_only_defaults(native_function):
    assert native_function.function.__kwdefaults__ == native_function.kwdefaults


def test_signature_attribute_is_what_inspect_reports(native_function):
    function = native_function.function
    assert isinstance(function.__signature__, inspect.Signature)
    assert function.__signature__ == inspect.signature(function)
    assert [*function.__signature__.parameters, "return"] == list(function.__annotations__)


def test_help_shows_the_signature_once_and_the_docstring_after_it(native_function):
    function, name = native_function.function, native_function.name
    doc = function.__doc__
    signature_line, _, text = doc.partition("\n\n")
    assert signature_line.startswith(f"{name}(")
    page = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert pydoc.TextDoc().indent(inspect.cleandoc(text)) in page
    pages = [page]
    if not name.startswith("_"):  # the module's page lists its public functions
        pages.append(pydoc.render_doc(native_function.module, renderer=pydoc.plaintext))
    for page in pages:
        assert page.count(f"{name}(") == 1, page
        # The one signature is the introspected one, however pydoc wraps it
        # and whether it quotes the annotation texts (3.14 and later do not).
        assert re.sub(r"[\s']", "", str(inspect.signature(function))) in re.sub(r"[\s']", "", page)
    # What attribute access reads is the docstring, whole.
    assert function.__doc__ == doc == inspect.getdoc(function)


@pytest.mark.parametrize("function", [runvault.load_simulation_result, errwatch._now_ms], ids=["runvault", "errwatch"])
def test_help_shows_a_docstring_set_from_python_as_it_is(function):
    doc = function.__doc__
    function.__doc__ = "Replaced."
    try:
        page = pydoc.render_doc(function, renderer=pydoc.plaintext)
        assert page.count(f"{function.__name__}(") == 1 and "    Replaced." in page, page
    finally:
        function.__doc__ = doc


def test_weak_references_follow_the_function(native_function):
    function = native_function.function
    reference = weakref.ref(function)
    assert reference() is function
    assert weakref.getweakrefs(function) == [reference]


def test_function_dict_takes_attributes(native_function):
    function = native_function.function
    function.marker = 42
    try:
        assert function.__dict__["marker"] == 42
        assert function.marker == 42
    finally:
        del function.marker
    assert "marker" not in function.__dict__
    assert gc.is_tracked(function)


@pytest.mark.parametrize(
    ("function", "original"),
    [(runvault.load_simulation_result, "load_simulation_result"), (errwatch._enqueue, "_enqueue")],
    ids=["runvault", "errwatch"],
)
def test_name_is_settable_only_to_text_and_feeds_the_messages(function, original):
    with pytest.raises(TypeError):
        function.__name__ = 5
    with pytest.raises(TypeError):
        function.__qualname__ = None
    function.__name__ = "renamed"
    try:
        with pytest.raises(TypeError) as info:
            function()
        assert str(info.value) == "renamed() takes exactly 1 positional argument (0 given)"
    finally:
        function.__name__ = original
    assert function.__name__ == original


@pytest.mark.backends("native", reason="the binding layer reads no store")
def test_binds_as_a_method_like_a_python_function(store):
    class Holder:
        load = runvault.load_simulation_result

    holder = Holder()
    assert Holder.load is runvault.load_simulation_result
    bound = holder.load
    assert bound.__self__ is holder and bound.__func__ is runvault.load_simulation_result
    with pytest.raises(TypeError) as info:
        bound()
    # The instance arrived as the first argument, like `self` does.
    assert str(info.value) == "Argument 'simulation_id' has incorrect type (expected str, got Holder)"

    class TypeDirectory(str):
        path = runvault.get_simulation_file_path

    with pytest.raises(TypeError) as info:
        TypeDirectory("circuit").path("coupler", "0123456789abcdef")
    assert str(info.value).endswith("(expected str, got TypeDirectory)")


def test_pickles_by_reference(native_function):
    function = native_function.function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol=protocol)) is function


# module: (a function whose __module__ is changed, another one of the same module)
PAIRS = {
    "runvault": (runvault.load_simulation_result, runvault.delete_simulation_result),
    "errwatch": (errwatch.track_warning, errwatch.track_error),
}


@pytest.mark.parametrize(("function", "other"), PAIRS.values(), ids=PAIRS.keys())
def test_function_type_names_its_module_and_pickles_by_reference(function, other):
    function_type = type(function)
    assert type(function_type.__module__) is str
    assert function_type.__module__ == other.__module__
    assert function_type.__name__ == "native_function"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function_type, protocol=protocol)) is function_type


@pytest.mark.parametrize(("function", "other"), PAIRS.values(), ids=PAIRS.keys())
def test_module_attribute_belongs_to_each_function(function, other):
    module_name = other.__module__
    function.__module__ = "elsewhere"
    try:
        assert function.__module__ == "elsewhere"
        assert other.__module__ == module_name
        assert type(function).__module__ == module_name
        del function.__module__
        assert function.__module__ is None
    finally:
        function.__module__ = module_name
    assert "__module__" not in function.__dict__
