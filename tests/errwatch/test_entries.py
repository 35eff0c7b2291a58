"""Log entries built by track_error and track_warning."""

from __future__ import annotations

import platform
import socket
import sys
import time
import traceback

import pytest

ERROR_KEYS = ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "error", "context"]
WARNING_KEYS = [k for k in ERROR_KEYS if k != "error"]


@pytest.fixture
def tracking(ew):
    """Tracking switched on by hand (no timer); returns a reader of the single new entry."""
    ew._enabled = True
    ew._env = "staging"
    ew._version = "9.9.9"

    def last_entry():
        assert len(ew._buffer) == 1
        return ew._buffer.pop()

    return last_entry


def raised(exc):
    try:
        raise exc
    except BaseException as caught:  # noqa: BLE001
        return caught


def test_error_entry_layout(ew, tracking):
    before = int(time.time() * 1000)
    assert ew.track_error(raised(ValueError("boom")), {"user": "ada"}) is None
    after = int(time.time() * 1000)
    entry = tracking()
    assert list(entry) == ERROR_KEYS
    assert entry["message"] == "boom"
    assert entry["status"] == "error"
    assert entry["service"] == "tessaline-server"
    assert entry["ddsource"] == "python"
    assert entry["ddtags"] == "env:staging,version:9.9.9"
    assert entry["hostname"] == "tsl-server-" + socket.gethostname()
    assert type(entry["date"]) is int and before <= entry["date"] <= after
    assert list(entry["error"]) == ["kind", "message", "stack"]
    assert list(entry["context"].items()) == [
        ("server_version", "9.9.9"),
        ("python_version", platform.python_version()),
        ("os_platform", sys.platform),
        ("os_release", platform.release()),
        ("user", "ada"),
    ]


def test_warning_entry_layout(ew, tracking):
    assert ew.track_warning("disk almost full", {"free_mb": 12}) is None
    entry = tracking()
    assert list(entry) == WARNING_KEYS
    assert (entry["message"], entry["status"]) == ("disk almost full", "warn")
    assert entry["ddtags"] == "env:staging,version:9.9.9"
    assert list(entry["context"].items()) == [
        ("server_version", "9.9.9"),
        ("python_version", platform.python_version()),
        ("free_mb", 12),
    ]


def test_entries_use_the_current_module_values(ew, tracking, monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "build7")
    ew.SERVICE, ew.SOURCE = "svc", "src"
    ew._env, ew._version = "trial", 3
    ew._now_ms = lambda: 1234
    ew.track_warning("w")
    entry = tracking()
    assert entry["hostname"] == "tsl-server-build7"
    assert (entry["service"], entry["ddsource"], entry["date"]) == ("svc", "src", 1234)
    assert entry["ddtags"] == "env:trial,version:3"
    assert entry["context"]["server_version"] == 3


def test_raised_error_carries_its_formatted_traceback(ew, tracking):
    error = raised(KeyError("missing"))
    ew.track_error(error)
    entry = tracking()
    stack = entry["error"]["stack"]
    assert entry["error"]["kind"] == "KeyError"
    assert entry["message"] == entry["error"]["message"] == "'missing'"
    assert stack == "".join(traceback.format_exception(error))
    assert stack.startswith("Traceback (most recent call last):")
    assert "in raised" in stack
    assert stack.endswith("KeyError: 'missing'\n")


def test_chained_error_stack_holds_both_reports(ew, tracking):
    class DiskError(OSError):
        pass

    try:
        try:
            raise ZeroDivisionError("inner")
        except ZeroDivisionError as inner:
            raise DiskError("outer") from inner
    except DiskError as caught:
        error = caught
    ew.track_error(error)
    err = tracking()["error"]
    assert err["kind"] == "DiskError"  # the bare class name, no module or qualname
    assert err["stack"] == "".join(traceback.format_exception(error))
    assert "ZeroDivisionError: inner" in err["stack"]
    assert "direct cause of the following exception" in err["stack"]


@pytest.mark.parametrize(
    ("error", "message", "err"),
    [
        (
            ValueError("bad value"),
            "bad value",
            {"kind": "ValueError", "message": "bad value", "stack": "ValueError: bad value\n"},
        ),
        (ValueError(""), "Unknown error", {"kind": "ValueError", "message": "", "stack": "ValueError\n"}),
        ("disk full", "disk full", {"kind": "Error", "message": "disk full", "stack": ""}),
        ("", "Unknown error", {"kind": "Error", "message": "", "stack": ""}),
        (None, "None", {"kind": "Error", "message": "None", "stack": ""}),
        (42, "42", {"kind": "Error", "message": "42", "stack": ""}),
        (KeyboardInterrupt("stop"), "stop", {"kind": "Error", "message": "stop", "stack": ""}),
        (SystemExit(), "Unknown error", {"kind": "Error", "message": "", "stack": ""}),
    ],
    ids=["never-raised", "empty-message", "text", "empty-text", "none", "int", "keyboard-interrupt", "system-exit"],
)
def test_error_normalisation(ew, tracking, error, message, err):
    assert ew._normalize_error(error) == err
    ew.track_error(error)
    entry = tracking()
    assert entry["message"] == message
    assert entry["error"] == err


def test_normalize_error_of_a_str_subclass_keeps_the_object(ew):
    class Text(str):
        pass

    text = Text("subclassed")
    result = ew._normalize_error(text)
    assert list(result) == ["kind", "message", "stack"]
    assert result["message"] is text


def test_empty_warning_message_is_kept(ew, tracking):
    ew.track_warning("")
    entry = tracking()
    assert (entry["message"], entry["status"]) == ("", "warn")


def test_context_merge(ew, tracking):
    context = {"user": "ada", "server_version": "override", "os_platform": "plan9"}
    ew.track_error("failed", context)
    error_context = tracking()["context"]
    assert list(error_context.items()) == [
        ("server_version", "override"),
        ("python_version", platform.python_version()),
        ("os_platform", "plan9"),
        ("os_release", platform.release()),
        ("user", "ada"),
    ]
    ew.track_warning("careful", context)
    warning_context = tracking()["context"]
    assert list(warning_context.items()) == [
        ("server_version", "override"),
        ("python_version", platform.python_version()),
        ("user", "ada"),
        ("os_platform", "plan9"),
    ]
    # The caller's dict is copied, neither changed nor kept.
    assert context == {"user": "ada", "server_version": "override", "os_platform": "plan9"}
    ew.track_error("again", context=context)
    entry = tracking()
    assert entry["context"] is not context
    context["user"] = "eve"
    context["added"] = 1
    assert entry["context"]["user"] == "ada" and "added" not in entry["context"]


@pytest.mark.parametrize("track", ["track_error", "track_warning"])
def test_empty_and_missing_context_give_the_same_entry(ew, tracking, track):
    getattr(ew, track)("same")
    without = tracking()
    getattr(ew, track)("same", {})
    with_empty = tracking()
    without.pop("date"), with_empty.pop("date")
    assert with_empty == without


def test_nothing_is_recorded_while_tracking_is_off(ew, monkeypatch):
    calls = []
    monkeypatch.setattr(ew, "_normalize_error", lambda error: calls.append(error))
    monkeypatch.setattr(ew, "_now_ms", lambda: calls.append("now"))
    for enabled in (False, 0, None, ""):
        ew._enabled = enabled
        assert ew.track_error(ValueError("ignored"), {"k": 1}) is None
        assert ew.track_warning("ignored") is None
    assert calls == [] and ew._buffer == []


@pytest.mark.parametrize("track", ["track_error", "track_warning"])
def test_a_failure_while_building_propagates_and_enqueues_nothing(ew, tracking, track):
    def broken():
        raise RuntimeError("clock broken")

    ew._now_ms = broken
    with pytest.raises(RuntimeError, match="clock broken"):
        getattr(ew, track)("x")
    assert ew._buffer == []


def test_now_ms(ew):
    before = time.time() * 1000
    now = ew._now_ms()
    after = time.time() * 1000
    assert type(now) is int
    assert int(before) <= now <= int(after)
