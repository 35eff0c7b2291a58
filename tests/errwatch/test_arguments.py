"""Argument checks of every module function, made before any body runs."""

from __future__ import annotations

import pytest


class DictSub(dict):
    pass


class StrSub(str):
    pass


NO_PARAMETERS = [
    "init",
    "shutdown",
    "_resolve_environment",
    "_now_ms",
    "_flush",
    "_start_periodic_flush",
    "_stop_periodic_flush",
]

_no_parameter_cases = []
for _name in NO_PARAMETERS:
    _no_parameter_cases += [
        (_name, (1,), {}, f"{_name}() takes no arguments (1 given)"),
        (_name, (1, 2, 3), {}, f"{_name}() takes no arguments (3 given)"),
        (_name, (), {"x": 1}, f"{_name}() takes no keyword arguments"),
        (_name, (1,), {"x": 1}, f"{_name}() takes no keyword arguments"),
    ]

CASES = _no_parameter_cases + [
    # _enqueue(entry)
    ("_enqueue", (), {}, "_enqueue() takes exactly 1 positional argument (0 given)"),
    ("_enqueue", ({}, 1), {}, "_enqueue() takes exactly 1 positional argument (2 given)"),
    ("_enqueue", (), {"item": {}}, "_enqueue() got an unexpected keyword argument 'item'"),
    ("_enqueue", (), {"bogus": 1, "entry": {}}, "_enqueue() got an unexpected keyword argument 'bogus'"),
    ("_enqueue", ({},), {"entry": {}}, "_enqueue() got multiple values for keyword argument 'entry'"),
    ("_enqueue", (None,), {}, "Argument 'entry' has incorrect type (expected dict, got NoneType)"),
    ("_enqueue", ([],), {}, "Argument 'entry' has incorrect type (expected dict, got list)"),
    ("_enqueue", (), {"entry": "x"}, "Argument 'entry' has incorrect type (expected dict, got str)"),
    ("_enqueue", (DictSub(),), {}, "Argument 'entry' has incorrect type (expected dict, got DictSub)"),
    # _normalize_error(error)
    ("_normalize_error", (), {}, "_normalize_error() takes exactly 1 positional argument (0 given)"),
    ("_normalize_error", ("a", "b"), {}, "_normalize_error() takes exactly 1 positional argument (2 given)"),
    ("_normalize_error", (), {"err": "a"}, "_normalize_error() got an unexpected keyword argument 'err'"),
    ("_normalize_error", ("a",), {"error": "b"}, "_normalize_error() got multiple values for keyword argument 'error'"),
    # track_error(error, context=None)
    ("track_error", (), {}, "track_error() takes at least 1 positional argument (0 given)"),
    ("track_error", (), {"context": {}}, "track_error() takes at least 1 positional argument (0 given)"),
    ("track_error", ("e", None, 3), {}, "track_error() takes at most 2 positional arguments (3 given)"),
    ("track_error", ("e", None, 3), {"bogus": 1}, "track_error() takes at most 2 positional arguments (3 given)"),
    ("track_error", ("e",), {"ctx": {}}, "track_error() got an unexpected keyword argument 'ctx'"),
    ("track_error", ("e",), {"bogus": 1, "context": []}, "track_error() got an unexpected keyword argument 'bogus'"),
    ("track_error", ("e", None), {"context": None}, "track_error() got multiple values for keyword argument 'context'"),
    ("track_error", ("e",), {"error": "f"}, "track_error() got multiple values for keyword argument 'error'"),
    ("track_error", ("e", []), {}, "Argument 'context' has incorrect type (expected dict, got list)"),
    ("track_error", ("e",), {"context": "k=v"}, "Argument 'context' has incorrect type (expected dict, got str)"),
    ("track_error", ("e", DictSub(a=1)), {}, "Argument 'context' has incorrect type (expected dict, got DictSub)"),
    # track_warning(message, context=None)
    ("track_warning", (), {}, "track_warning() takes at least 1 positional argument (0 given)"),
    ("track_warning", ("m", None, None), {}, "track_warning() takes at most 2 positional arguments (3 given)"),
    ("track_warning", ("m",), {"level": "x"}, "track_warning() got an unexpected keyword argument 'level'"),
    ("track_warning", ("m",), {"message": "n"}, "track_warning() got multiple values for keyword argument 'message'"),
    ("track_warning", (123,), {}, "Argument 'message' has incorrect type (expected str, got int)"),
    ("track_warning", (None,), {}, "Argument 'message' has incorrect type (expected str, got NoneType)"),
    ("track_warning", (StrSub("m"),), {}, "Argument 'message' has incorrect type (expected str, got StrSub)"),
    ("track_warning", (123, []), {}, "Argument 'message' has incorrect type (expected str, got int)"),
    (
        "track_warning",
        (),
        {"context": [], "message": 1},
        "Argument 'message' has incorrect type (expected str, got int)",
    ),
    ("track_warning", ("m", ()), {}, "Argument 'context' has incorrect type (expected dict, got tuple)"),
    (
        "track_warning",
        ("m",),
        {"context": DictSub()},
        "Argument 'context' has incorrect type (expected dict, got DictSub)",
    ),
]


def _case_id(case):
    name, args, kwargs, _ = case
    shown = [type(a).__name__ for a in args] + [f"{k}=" for k in kwargs]
    return f"{name}({','.join(shown)})"


@pytest.mark.parametrize(("name", "args", "kwargs", "message"), CASES, ids=[_case_id(c) for c in CASES])
def test_argument_errors(ew, intake, name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        getattr(ew, name)(*args, **kwargs)
    assert str(excinfo.value) == message
    notes = getattr(excinfo.value, "__notes__", [])
    if "got DictSub" in message or "got StrSub" in message:
        assert len(notes) == 1 and "subclass" in notes[0].lower()
    else:
        assert notes == []
    # The body never ran: state untouched, nothing sent.
    assert ew._buffer == []
    assert ew._flush_timer is None
    assert ew._enabled is False
    assert intake.requests == []
