"""Reference handling of the native functions: nothing leaks, nothing is kept."""

from __future__ import annotations

import gc
import sys


class _QuietClient:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def post(self, url, json, headers):
        return None


class _QuietHttpx:
    @staticmethod
    def Client(timeout):  # noqa: N802 - mirrors httpx.Client
        return _QuietClient()


def test_repeated_calls_do_not_grow_memory(ew, settings, allocated_blocks):
    settings({"api": {"host": "https://api.dev.tessaline.app"}})
    ew.httpx = _QuietHttpx()
    ew._enabled = True
    try:
        raise ValueError("boom")
    except ValueError as caught:
        error = caught

    def round_trip():
        ew.track_error(error, {"k": "v"})
        ew.track_error(None)
        ew.track_warning("w", {"n": 1})
        ew._normalize_error("text")
        ew._resolve_environment()
        ew._now_ms()
        ew._flush()
        for call, args in ((ew.track_warning, (1,)), (ew._enqueue, ([],)), (ew._flush, (1,))):
            try:
                call(*args)
            except TypeError:
                pass
        ew._buffer.clear()

    for _ in range(200):
        round_trip()
    gc.collect()
    before = allocated_blocks()
    for _ in range(3000):
        round_trip()
    gc.collect()
    assert allocated_blocks() - before < 300


def test_arguments_are_not_kept_or_stolen(ew):
    """Repeated calls end with each argument's count where it began: one
    reference kept or stolen per call would move it by the number of calls."""
    ew._enabled = True
    context = {"unique": object()}
    message = "".join(["warn", "ing"])
    entry = {"n": 1}
    counts = [sys.getrefcount(o) for o in (context, message, entry)]
    for _ in range(100):
        ew.track_warning(message, context)
        ew.track_error(message, context)
        ew._enqueue(entry)
        ew._buffer.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in (context, message, entry)] == counts
