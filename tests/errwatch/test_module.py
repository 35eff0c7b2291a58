"""The client module as it stands after import: names, constants, state and function surface."""

from __future__ import annotations

import inspect
import json
import re
import textwrap

import pytest

from tests.support.suite import ERRWATCH, ERRWATCH_STATE_NAMES
from tests.support.suite import FUNCTIONS as ALL_FUNCTIONS

FUNCTIONS = tuple(ALL_FUNCTIONS[ERRWATCH])

FRESH_IMPORT = textwrap.dedent(
    """
    import json, sys, threading
    threads_before = threading.active_count()
    import tessaline.core.errwatch as ew
    names = list(vars(ew))
    lock = ew._buffer_lock
    acquired = lock.acquire(blocking=False)
    if acquired:
        lock.release()
    again_free = lock.acquire(blocking=False)
    if again_free:
        lock.release()
    del sys.modules["tessaline.core.errwatch"]
    import tessaline.core.errwatch as ew2
    import typing, httpx, platform, socket, traceback
    print(json.dumps({
        "order": [n for n in names if not n.startswith("__")],
        "enabled": repr(ew._enabled),
        "env": repr(ew._env),
        "version": repr(ew._version),
        "buffer": repr(ew._buffer),
        "buffer_is_list": type(ew._buffer) is list,
        "timer": repr(ew._flush_timer),
        "lock_type": type(lock) is type(threading.Lock()),
        "lock_ok": acquired and again_free,
        "interval": repr(ew.FLUSH_INTERVAL_S),
        "buffer_size": repr(ew.MAX_BUFFER_SIZE),
        "payload": repr(ew.MAX_PAYLOAD_ITEMS),
        "service": ew.SERVICE,
        "source": ew.SOURCE,
        "token": ew.CLIENT_TOKEN,
        "intake": ew.INTAKE_URL,
        "imports": [ew.platform is platform, ew.socket is socket, ew.sys is sys,
                    ew.threading is threading, ew.traceback is traceback,
                    ew.Any is typing.Any, ew.httpx is httpx],
        "threads_started": threading.active_count() - threads_before,
        "settings_loaded": "tessaline.settings" in sys.modules,
        "reimport_same": ew2 is ew,
        "doc": ew.__doc__,
    }))
    """
)

EXPECTED_ORDER = [
    "platform",
    "socket",
    "sys",
    "threading",
    "traceback",
    "Any",
    "httpx",
    *ERRWATCH_STATE_NAMES,
    *FUNCTIONS,
]


@pytest.fixture(scope="module")
def fresh(ew, run_python):
    """Facts about the module observed in a brand-new interpreter."""
    return json.loads(run_python(FRESH_IMPORT))


def test_initial_state_in_a_fresh_interpreter(fresh):
    assert fresh["enabled"] == "False"
    assert fresh["env"] == "'unknown'"
    assert fresh["version"] == "''"
    assert fresh["buffer"] == "[]" and fresh["buffer_is_list"]
    assert fresh["timer"] == "None"
    assert fresh["lock_type"] and fresh["lock_ok"]


def test_import_is_quiet_and_happens_once(fresh):
    assert fresh["threads_started"] == 0
    assert not fresh["settings_loaded"]
    assert fresh["reimport_same"]
    assert all(fresh["imports"])
    assert isinstance(fresh["doc"], str) and fresh["doc"].strip()


def test_names_are_bound_in_order(fresh):
    known = set(EXPECTED_ORDER)
    assert [n for n in fresh["order"] if n in known] == EXPECTED_ORDER
    assert set(EXPECTED_ORDER) <= set(fresh["order"])


def test_constants(fresh):
    assert fresh["interval"] == "10"
    assert fresh["buffer_size"] == "50"
    assert fresh["payload"] == "50"
    assert fresh["service"] == "tessaline-server"
    assert fresh["source"] == "python"
    assert re.fullmatch(r"pub[0-9a-f]{32}", fresh["token"])
    assert fresh["intake"] == "https://http-intake.logs.datadoghq.com/api/v2/logs"


# name -> (parameters as (name, default or inspect.Parameter.empty), annotations)
_E = inspect.Parameter.empty
SIGNATURES = {
    "init": ([], {"return": "None"}),
    "shutdown": ([], {"return": "None"}),
    "track_error": (
        [("error", _E), ("context", None)],
        {"error": "Exception | str", "context": "dict[str, Any] | None", "return": "None"},
    ),
    "track_warning": (
        [("message", _E), ("context", None)],
        {"message": "str", "context": "dict[str, Any] | None", "return": "None"},
    ),
    "_resolve_environment": ([], {"return": "str"}),
    "_normalize_error": (
        [("error", _E)],
        {"error": "Exception | str", "return": "dict[str, str]"},
    ),
    "_now_ms": ([], {"return": "int"}),
    "_enqueue": ([("entry", _E)], {"entry": "dict[str, Any]", "return": "None"}),
    "_flush": ([], {"return": "None"}),
    "_start_periodic_flush": ([], {"return": "None"}),
    "_stop_periodic_flush": ([], {"return": "None"}),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(ew, name):
    fn = getattr(ew, name)
    params, annotations = SIGNATURES[name]
    # __name__, __qualname__ and __module__: tests/common/test_functions.py::test_identity_attributes
    assert list(fn.__annotations__.items()) == list(annotations.items())
    sig = inspect.signature(fn)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


# name -> exact documentation lines; None marks the free-worded sentence.
DOCS = {
    "init": [
        "init() -> None",
        "",
        None,
        "",
        "Resolves the environment from settings, reads the extension version,",
        "and starts a periodic flush timer.",
    ],
    "shutdown": ["shutdown() -> None", "", None],
    "track_error": [
        "track_error(error: Exception | str, dict context: dict[str, Any] | None = None) -> None",
        "",
        None,
        "",
        "Args:",
        "    error: The exception or error message string.",
        "    context: Additional context key-value pairs.",
    ],
    "track_warning": [
        "track_warning(str message: str, dict context: dict[str, Any] | None = None) -> None",
        "",
        None,
        "",
        "Args:",
        "    message: Warning message.",
        "    context: Additional context key-value pairs.",
    ],
    "_resolve_environment": [
        "_resolve_environment() -> str",
        "",
        "Resolve environment name from the API host setting.",
    ],
    "_normalize_error": [
        "_normalize_error(error: Exception | str) -> dict[str, str]",
        "",
        "Normalize an error into a dict with kind, message, and stack.",
    ],
    "_now_ms": ["_now_ms() -> int", "", "Return current time in milliseconds."],
    "_enqueue": [
        "_enqueue(dict entry: dict[str, Any]) -> None",
        "",
        "Add a log entry to the buffer, flushing if full.",
    ],
    "_flush": ["_flush() -> None", "", None],
    "_start_periodic_flush": [
        "_start_periodic_flush() -> None",
        "",
        "Start a repeating timer that flushes the buffer periodically.",
    ],
    "_stop_periodic_flush": [
        "_stop_periodic_flush() -> None",
        "",
        "Stop the periodic flush timer.",
    ],
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstrings(ew, name):
    lines = getattr(ew, name).__doc__.splitlines()
    expected = DOCS[name]
    assert len(lines) == len(expected), lines
    for got, want in zip(lines, expected, strict=True):
        if want is None:
            assert got.strip(), lines
        else:
            assert got == want
