"""Argument checks of the ten store functions: one table of calls and their exact
TypeError messages, in the order the checks run (count, keywords, completeness,
conversion, types)."""

from __future__ import annotations

import ctypes
import fractions
import math

import pytest
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

HP = SimulationHyperparameters(points=3)
SID = "0d7508e12ca9acfd"


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class FloatSub(float):
    pass


class Record:
    component_name = factory_name = pdk_name = status = "x"


REC = Record()

IDENTITY = {
    "component_name": "coupler",
    "factory_name": "coupler",
    "component_settings": {"length": 10.0},
    "model_parameters": {},
    "hyperparameters": HP,
    "simulation_type": "circuit",
}
SAVE = {
    **IDENTITY,
    "result": {"t": [1.0]},
    "wavelengths": [1.55],
    "execution_time_seconds": 1.0,
}
CID_ARGS = tuple(IDENTITY.values())


def save(*args, drop=(), **overrides):
    """Arguments for a save call: the valid set, minus `drop`, with `overrides`."""
    kwargs = {k: v for k, v in {**SAVE, **overrides}.items() if k not in drop}
    return args, kwargs


def find(drop=(), **overrides):
    return (), {k: v for k, v in {**IDENTITY, **overrides}.items() if k not in drop}


def float_error(value) -> str:
    """The interpreter's message for a failed float conversion of `value`."""
    try:
        math.isnan(value)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"{value!r} converts to float")


def incorrect(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# (function, positional args, keyword args, message)
CASES = {
    # -- positional count, too many or too few --------------------------------
    "load-none": (
        "load_simulation_result",
        (),
        {},
        "load_simulation_result() takes exactly 1 positional argument (0 given)",
    ),
    "load-two": (
        "load_simulation_result",
        ("a", "b"),
        {},
        "load_simulation_result() takes exactly 1 positional argument (2 given)",
    ),
    "find-file-none": (
        "_find_simulation_file",
        (),
        {},
        "_find_simulation_file() takes exactly 1 positional argument (0 given)",
    ),
    "delete-two": (
        "delete_simulation_result",
        ("a", "b"),
        {},
        "delete_simulation_result() takes exactly 1 positional argument (2 given)",
    ),
    "cid-two": (
        "_compute_simulation_id",
        (5, 6),
        {},
        "_compute_simulation_id() takes exactly 6 positional arguments (2 given)",
    ),
    "cid-seven": (
        "_compute_simulation_id",
        CID_ARGS + ("x",),
        {},
        "_compute_simulation_id() takes exactly 6 positional arguments (7 given)",
    ),
    "cid-first-and-last": (
        "_compute_simulation_id",
        ("c",),
        {"simulation_type": "t"},
        "_compute_simulation_id() takes exactly 6 positional arguments (1 given)",
    ),
    "cid-gap-in-keywords": (
        "_compute_simulation_id",
        (),
        {k: v for k, v in IDENTITY.items() if k != "model_parameters"},
        "_compute_simulation_id() takes exactly 6 positional arguments (3 given)",
    ),
    "path-one": (
        "get_simulation_file_path",
        ("circuit",),
        {},
        "get_simulation_file_path() takes exactly 3 positional arguments (1 given)",
    ),
    "matches-one": (
        "_matches_filters",
        (REC,),
        {},
        "_matches_filters() takes exactly 5 positional arguments (1 given)",
    ),
    "save-positional": (
        "save_simulation_result",
        *save("x"),
        "save_simulation_result() takes exactly 0 positional arguments (1 given)",
    ),
    "find-positional": (
        "find_simulation_result",
        ("x",),
        IDENTITY,
        "find_simulation_result() takes exactly 0 positional arguments (1 given)",
    ),
    "list-positional": (
        "list_simulation_results",
        (None,),
        {},
        "list_simulation_results() takes exactly 0 positional arguments (1 given)",
    ),
    "clear-positional": (
        "clear_simulation_results",
        (1, 2),
        {},
        "clear_simulation_results() takes exactly 0 positional arguments (2 given)",
    ),
    "count-before-keywords": (
        "load_simulation_result",
        ("a", "b"),
        {"other": 1},
        "load_simulation_result() takes exactly 1 positional argument (2 given)",
    ),
    # -- keywords, in the caller's order --------------------------------------
    "load-unexpected": (
        "load_simulation_result",
        (),
        {"simulation_id": SID, "other": 1},
        "load_simulation_result() got an unexpected keyword argument 'other'",
    ),
    "load-multiple": (
        "load_simulation_result",
        (SID,),
        {"simulation_id": SID},
        "load_simulation_result() got multiple values for keyword argument 'simulation_id'",
    ),
    "cid-multiple-first": (
        "_compute_simulation_id",
        ("c",),
        {"component_name": "c", "bogus": 1},
        "_compute_simulation_id() got multiple values for keyword argument 'component_name'",
    ),
    "cid-unexpected-first": (
        "_compute_simulation_id",
        ("c",),
        {"bogus": 1, "component_name": "c"},
        "_compute_simulation_id() got an unexpected keyword argument 'bogus'",
    ),
    "clear-status": (
        "clear_simulation_results",
        (),
        {"status": "success"},
        "clear_simulation_results() got an unexpected keyword argument 'status'",
    ),
    "list-unexpected": (
        "list_simulation_results",
        (),
        {"simulation_id": SID},
        "list_simulation_results() got an unexpected keyword argument 'simulation_id'",
    ),
    "matches-unexpected": (
        "_matches_filters",
        (REC, None, None, None, None),
        {"simulation_type": None},
        "_matches_filters() got an unexpected keyword argument 'simulation_type'",
    ),
    "keywords-before-completeness": (
        "save_simulation_result",
        (),
        {"bogus": 1},
        "save_simulation_result() got an unexpected keyword argument 'bogus'",
    ),
    "find-case-sensitive": (
        "find_simulation_result",
        *find(Component_name="c"),
        "find_simulation_result() got an unexpected keyword argument 'Component_name'",
    ),
    # -- completeness: first missing keyword-only in declaration order -------------
    "save-nothing": (
        "save_simulation_result",
        (),
        {},
        "save_simulation_result() needs keyword-only argument component_name",
    ),
    "save-no-wavelengths": (
        "save_simulation_result",
        *save(drop=["wavelengths"]),
        "save_simulation_result() needs keyword-only argument wavelengths",
    ),
    "save-two-missing": (
        "save_simulation_result",
        *save(drop=["wavelengths", "factory_name"]),
        "save_simulation_result() needs keyword-only argument factory_name",
    ),
    "save-no-time": (
        "save_simulation_result",
        *save(drop=["execution_time_seconds"]),
        "save_simulation_result() needs keyword-only argument execution_time_seconds",
    ),
    "find-nothing": (
        "find_simulation_result",
        (),
        {},
        "find_simulation_result() needs keyword-only argument component_name",
    ),
    "find-no-type": (
        "find_simulation_result",
        *find(drop=["simulation_type"]),
        "find_simulation_result() needs keyword-only argument simulation_type",
    ),
    "completeness-before-conversion": (
        "save_simulation_result",
        *save(drop=["component_name"], execution_time_seconds="fast"),
        "save_simulation_result() needs keyword-only argument component_name",
    ),
    # -- conversion of execution_time_seconds, before the type checks ------------
    "save-time-text": ("save_simulation_result", *save(execution_time_seconds="3"), float_error("3")),
    "save-time-none": ("save_simulation_result", *save(execution_time_seconds=None), float_error(None)),
    "conversion-before-types": (
        "save_simulation_result",
        *save(execution_time_seconds="3", component_name=5),
        float_error("3"),
    ),
    # -- exact type checks, in declaration order -------------------------------
    "load-int": ("load_simulation_result", (5,), {}, incorrect("simulation_id", "str", "int")),
    "load-none-value": ("load_simulation_result", (None,), {}, incorrect("simulation_id", "str", "NoneType")),
    "load-bytes-keyword": (
        "load_simulation_result",
        (),
        {"simulation_id": b"x"},
        incorrect("simulation_id", "str", "bytes"),
    ),
    "find-file-int": ("_find_simulation_file", (1,), {}, incorrect("simulation_id", "str", "int")),
    "delete-none": ("delete_simulation_result", (None,), {}, incorrect("simulation_id", "str", "NoneType")),
    "path-component": ("get_simulation_file_path", ("circuit", 1, SID), {}, incorrect("component_name", "str", "int")),
    "path-id-none": (
        "get_simulation_file_path",
        ("circuit", "c", None),
        {},
        incorrect("simulation_id", "str", "NoneType"),
    ),
    "cid-settings-list": (
        "_compute_simulation_id",
        ("c", "f", [], {}, HP, "t"),
        {},
        incorrect("component_settings", "dict", "list"),
    ),
    "cid-type-none": (
        "_compute_simulation_id",
        ("c", "f", {}, {}, HP, None),
        {},
        incorrect("simulation_type", "str", "NoneType"),
    ),
    "cid-declaration-order": (
        "_compute_simulation_id",
        (),
        {
            "simulation_type": 1,
            "model_parameters": 2,
            "component_name": "c",
            "factory_name": 3,
            "component_settings": {},
            "hyperparameters": HP,
        },
        incorrect("factory_name", "str", "int"),
    ),
    "cid-hyperparameters-unchecked-type-checked-next": (
        "_compute_simulation_id",
        ("c", "f", {}, {}, None, b"t"),
        {},
        incorrect("simulation_type", "str", "bytes"),
    ),
    "save-wavelengths-tuple": (
        "save_simulation_result",
        *save(wavelengths=(1.55,)),
        incorrect("wavelengths", "list", "tuple"),
    ),
    "save-error-message-none": (
        "save_simulation_result",
        *save(error_message=None),
        incorrect("error_message", "str", "NoneType"),
    ),
    "save-pdk-version-int": ("save_simulation_result", *save(pdk_version=1), incorrect("pdk_version", "str", "int")),
    "save-settings-none": (
        "save_simulation_result",
        *save(component_settings=None),
        incorrect("component_settings", "dict", "NoneType"),
    ),
    "save-order": (
        "save_simulation_result",
        *save(pdk_version=1, model_parameters=[]),
        incorrect("model_parameters", "dict", "list"),
    ),
    "save-type-checked-by-identity": (
        "save_simulation_result",
        *save(simulation_type=5),
        incorrect("simulation_type", "str", "int"),
    ),
    "find-parameters-list": (
        "find_simulation_result",
        *find(model_parameters=[]),
        incorrect("model_parameters", "dict", "list"),
    ),
    "find-type-checked-by-identity": (
        "find_simulation_result",
        *find(simulation_type=None),
        incorrect("simulation_type", "str", "NoneType"),
    ),
    "matches-component": (
        "_matches_filters",
        (REC, 1, None, None, None),
        {},
        incorrect("component_name", "str", "int"),
    ),
    "matches-result-unchecked": (
        "_matches_filters",
        (None, None, None, None, b"s"),
        {},
        incorrect("status", "str", "bytes"),
    ),
    "list-status-int": ("list_simulation_results", (), {"status": 1}, incorrect("status", "str", "int")),
    "list-type-bytes": (
        "list_simulation_results",
        (),
        {"simulation_type": b"circuit"},
        incorrect("simulation_type", "str", "bytes"),
    ),
    "clear-pdk-list": ("clear_simulation_results", (), {"pdk_name": []}, incorrect("pdk_name", "str", "list")),
}

SUBCLASS_CASES = {
    "load-str-subclass": ("load_simulation_result", (StrSub(SID),), {}, incorrect("simulation_id", "str", "StrSub")),
    "delete-str-subclass": (
        "delete_simulation_result",
        (StrSub(SID),),
        {},
        incorrect("simulation_id", "str", "StrSub"),
    ),
    "cid-dict-subclass": (
        "_compute_simulation_id",
        ("c", "f", {}, DictSub(), HP, "t"),
        {},
        incorrect("model_parameters", "dict", "DictSub"),
    ),
    "save-list-subclass": (
        "save_simulation_result",
        *save(wavelengths=ListSub([1.5])),
        incorrect("wavelengths", "list", "ListSub"),
    ),
    "find-str-subclass": (
        "find_simulation_result",
        *find(factory_name=StrSub("f")),
        incorrect("factory_name", "str", "StrSub"),
    ),
    "find-type-str-subclass": (
        "find_simulation_result",
        *find(simulation_type=StrSub("circuit")),
        incorrect("simulation_type", "str", "StrSub"),
    ),
    "list-str-subclass": (
        "list_simulation_results",
        (),
        {"pdk_name": StrSub("generic")},
        incorrect("pdk_name", "str", "StrSub"),
    ),
    "clear-str-subclass": (
        "clear_simulation_results",
        (),
        {"component_name": StrSub("c")},
        incorrect("component_name", "str", "StrSub"),
    ),
}


def _call(name, args, kwargs):
    with pytest.raises(TypeError) as info:
        runvault.__dict__[name](*args, **kwargs)
    return info.value


@pytest.mark.parametrize(("name", "args", "kwargs", "message"), CASES.values(), ids=CASES.keys())
# The checks run before the store is touched: one store is enough.
@pytest.mark.backends("native", reason="argument checks read no store")
def test_rejected_call(store, logs, name, args, kwargs, message):
    error = _call(name, args, kwargs)
    assert str(error) == message
    assert getattr(error, "__notes__", None) is None
    # The body never ran: nothing on disk, nothing logged.
    assert not store.exists()
    assert logs.records == []


@pytest.mark.parametrize(("name", "args", "kwargs", "message"), SUBCLASS_CASES.values(), ids=SUBCLASS_CASES.keys())
@pytest.mark.backends("native", reason="argument checks read no store")
def test_subclass_of_builtin_is_refused_with_a_note(store, logs, name, args, kwargs, message):
    error = _call(name, args, kwargs)
    assert str(error) == message
    notes = error.__notes__
    assert len(notes) == 1 and "subclass" in notes[0].lower()
    assert not store.exists()


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


@pytest.mark.parametrize(
    ("value", "stored"),
    [(3, 3.0), (True, 1.0), (2**53, 9007199254740992.0), (fractions.Fraction(1, 4), 0.25), (FloatSub(2.5), 2.5)],
)
def test_execution_time_is_converted_to_float(store, logs, value, stored):
    record = runvault.save_simulation_result(**save(execution_time_seconds=value)[1])
    assert type(record.execution_time_seconds) is float
    assert record.execution_time_seconds == stored


def test_execution_time_accepts_an_index_object(store, logs):
    class Ticks:
        def __index__(self):
            return 7

    record = runvault.save_simulation_result(**save(execution_time_seconds=Ticks())[1])
    assert record.execution_time_seconds == 7.0


def test_keywords_are_matched_by_text_not_identity(store, logs):
    # Names built at run time are equal to the parameter names but not the
    # same objects.
    built = "".join(["simulation", "_id"])
    assert runvault.load_simulation_result(**{built: SID}) is None
    values = (ctypes.py_object * 1)(SID)
    assert _vectorcall(runvault.delete_simulation_result, values, 0, (StrSub("simulation_id"),)) is False
    record = runvault.save_simulation_result(**{k[:1] + k[1:]: v for k, v in save(status="error")[1].items()})
    assert record.status == "error"


def test_calls_without_arguments_are_valid_for_the_filter_functions(store, logs):
    assert runvault.list_simulation_results() == []
    assert runvault.clear_simulation_results() == 0
