"""Buffering and delivery: batches, thresholds, the intake request, and failed deliveries."""

from __future__ import annotations

import threading
import traceback

import pytest

JSON_HEADERS = {"Content-Type": "application/json"}


class _StandInClient:
    def __init__(self, owner, args, kwargs):
        self.owner = owner
        owner.events.append(("Client", args, kwargs))
        owner._maybe_raise("Client")

    def __enter__(self):
        self.owner.events.append(("enter",))
        return self

    def post(self, *args, **kwargs):
        self.owner.events.append(("post", args, kwargs))
        self.owner._maybe_raise("post")
        return object()

    def __exit__(self, exc_type, exc, tb):
        self.owner.events.append(("exit", exc_type))
        self.owner._maybe_raise("exit")
        return False


class StandInHttpx:
    """Takes the place of the httpx module on the client; records calls, may raise."""

    def __init__(self, where=None, exc=None):
        self.where = where
        self.exc = exc
        self.events = []

    def _maybe_raise(self, where):
        if where == self.where:
            raise self.exc

    def Client(self, *args, **kwargs):  # noqa: N802 - mirrors httpx.Client
        return _StandInClient(self, args, kwargs)


def test_empty_buffer_sends_nothing(ew, intake):
    stand_in = StandInHttpx()
    ew.httpx = stand_in
    assert ew._flush() is None
    assert stand_in.events == []
    assert intake.requests == []


@pytest.mark.parametrize("threshold", [50, 3])
def test_the_entry_that_fills_the_buffer_flushes_in_the_calling_thread(ew, intake, tools, threshold):
    ew.MAX_BUFFER_SIZE = threshold
    entries = tools.make_entries(threshold)
    for entry in entries[:-1]:
        assert ew._enqueue(entry) is None
    assert intake.requests == []
    assert ew._buffer == entries[:-1]
    # Delivery is synchronous: the request is complete when _enqueue returns.
    assert ew._enqueue(entry=entries[-1]) is None
    assert intake.batches() == [entries]
    assert ew._buffer == []


def test_a_buffered_entry_is_the_callers_dict(ew, intake):
    entry = {"message": "before"}
    ew._enqueue(entry)
    assert ew._buffer[0] is entry
    entry["message"] = "after"
    entry["extra"] = [1, 2]
    ew._flush()
    assert intake.batches() == [[{"message": "after", "extra": [1, 2]}]]


@pytest.mark.parametrize(
    ("payload_items", "batch_sizes"),
    [(None, [50, 50, 20]), (40, [40, 40, 40]), (7, [7] * 17 + [1])],
)
def test_flush_sends_the_oldest_entries_one_batch_per_call(ew, intake, tools, payload_items, batch_sizes):
    if payload_items is not None:
        ew.MAX_PAYLOAD_ITEMS = payload_items
    entries = tools.make_entries(120)
    ew._buffer.extend(entries)
    sent = 0
    for count, size in enumerate(batch_sizes, start=1):
        assert ew._flush() is None
        assert len(intake.requests) == count
        assert intake.batches()[-1] == entries[sent : sent + size]
        sent += size
        assert ew._buffer == entries[sent:]
    assert ew._flush() is None
    assert len(intake.requests) == len(batch_sizes)


def test_request_format(ew, intake):
    entries = [
        {"message": 'naïve ✓ "quoted"', "status": "error", "n": 1},
        {"status": "warn", "message": "second", "nested": {"b": 1, "a": [None, True]}},
    ]
    ew._buffer.extend(entries)
    ew._flush()
    [request] = intake.requests
    assert request["method"] == "POST"
    assert request["path"] == "/api/v2/logs"
    assert request["raw_query"] == (f"dd-api-key={ew.CLIENT_TOKEN}&ddsource=python&service=tessaline-server")
    assert request["headers"]["content-type"] == "application/json"
    assert request["body"] == entries
    assert [list(e) for e in request["body"]] == [list(e) for e in entries]
    # The token travels in the URL only.
    assert ew.CLIENT_TOKEN.encode() not in request["raw_body"]
    assert all(ew.CLIENT_TOKEN not in v for v in request["headers"].values())


def test_request_url_is_built_from_the_current_values(ew, intake):
    ew.CLIENT_TOKEN = "pub" + "f" * 32
    ew.SOURCE = "py"
    ew.SERVICE = 7
    ew._buffer.append({"n": 1})
    ew._flush()
    assert intake.requests[-1]["raw_query"] == f"dd-api-key=pub{'f' * 32}&ddsource=py&service=7"


def test_client_is_created_per_request_and_used_as_documented(ew):
    stand_in = StandInHttpx()
    ew.httpx = stand_in
    first = [{"n": 1}, {"n": 2}]
    ew._buffer.extend(first)
    ew._flush()
    ew._buffer.append({"n": 3})
    ew._flush()
    url = f"{ew.INTAKE_URL}?dd-api-key={ew.CLIENT_TOKEN}&ddsource=python&service=tessaline-server"
    client_calls = [e for e in stand_in.events if e[0] == "Client"]
    assert client_calls == [("Client", (), {"timeout": 5.0})] * 2
    assert all(type(kwargs["timeout"]) is float for _, _, kwargs in client_calls)
    posts = [e for e in stand_in.events if e[0] == "post"]
    assert [(args, list(kwargs)) for _, args, kwargs in posts] == [((url,), ["json", "headers"])] * 2
    assert posts[0][2]["json"] == first and posts[1][2]["json"] == [{"n": 3}]
    assert all(kwargs["headers"] == JSON_HEADERS for _, _, kwargs in posts)
    assert [e[0] for e in stand_in.events] == ["Client", "enter", "post", "exit"] * 2


@pytest.mark.parametrize(
    ("where", "exc"),
    [
        ("Client", RuntimeError("cannot create client")),
        ("post", OSError("connection reset")),
        ("post", ValueError("cannot encode")),
        ("exit", RuntimeError("close failed")),
        ("post", KeyboardInterrupt()),
        ("Client", SystemExit(2)),
        ("exit", KeyboardInterrupt()),
    ],
)
def test_errors_inside_the_request(ew, tools, where, exc):
    ew.httpx = StandInHttpx(where, exc)
    ew._buffer.extend(tools.make_entries(3))
    if isinstance(exc, Exception):
        assert ew._flush() is None
    else:
        with pytest.raises(type(exc)) as excinfo:
            ew._flush()
        names = [frame.name for frame in traceback.extract_tb(excinfo.tb)]
        assert "tessaline.core.errwatch._flush" in names
    # Either way the batch is gone for good.
    assert ew._buffer == []


def test_keyboard_interrupt_reaches_the_caller_of_a_filling_enqueue(ew, tools):
    ew.httpx = StandInHttpx("post", KeyboardInterrupt())
    entries = tools.make_entries(50)
    for entry in entries[:-1]:
        ew._enqueue(entry)
    with pytest.raises(KeyboardInterrupt):
        ew._enqueue(entries[-1])
    assert ew._buffer == []


@pytest.mark.parametrize("failure", ["unreachable", "status 500", "not tls", "bad url"])
def test_failed_delivery_drops_the_batch_and_the_next_one_goes_out(ew, intake, tools, failure):
    good_url = ew.INTAKE_URL
    if failure == "unreachable":
        ew.INTAKE_URL = f"http://127.0.0.1:{tools.dead_port()}/api/v2/logs"
    elif failure == "status 500":
        intake.status = 500
    elif failure == "not tls":
        ew.INTAKE_URL = good_url.replace("http://", "https://")
    else:
        ew.INTAKE_URL = "127.0.0.1 not a url"
    lost = tools.make_entries(10)
    ew._buffer.extend(lost)
    assert ew._flush() is None
    assert ew._buffer == []

    ew.INTAKE_URL = good_url
    intake.status = 202
    following = tools.make_entries(5, start=10)
    ew._buffer.extend(following)
    assert ew._flush() is None
    assert intake.batches()[-1] == following
    # A refused batch is never resent.
    received = [e for batch in intake.batches() for e in batch]
    assert received == (lost + following if failure == "status 500" else following)


def test_a_slow_intake_times_out_and_the_batch_is_dropped(ew, intake, tools):
    intake.delay = 60.0  # far beyond the client's 5 s timeout
    lost = tools.make_entries(3)
    ew._buffer.extend(lost)
    result = []
    flusher = threading.Thread(target=lambda: result.append(ew._flush()), daemon=True)
    flusher.start()
    assert intake.wait_for(1)
    # The lock is free while the request is pending.
    assert ew._buffer_lock.acquire(timeout=2.0)
    ew._buffer_lock.release()
    flusher.join(timeout=30.0)
    assert not flusher.is_alive(), "the request did not time out"
    assert result == [None]
    assert ew._buffer == []
    assert intake.batches() == [lost]

    intake.delay = 0.0
    following = tools.make_entries(2, start=3)
    ew._buffer.extend(following)
    ew._flush()
    assert intake.batches() == [lost, following]


@pytest.mark.parametrize(
    ("missing", "call", "raised", "batch_kept"),
    [
        ("_buffer_lock", "_enqueue", NameError, True),
        ("MAX_BUFFER_SIZE", "_enqueue", NameError, True),
        ("_buffer", "_flush", NameError, True),
        ("INTAKE_URL", "_flush", NameError, False),  # the batch has left already
        ("httpx", "_flush", None, False),  # looked up inside the guarded block
    ],
)
def test_names_are_looked_up_at_each_use(ew, tools, missing, call, raised, batch_kept):
    buffer = ew._buffer
    entries = tools.make_entries(3)
    buffer.extend(entries)
    delattr(ew, missing)
    args = ({"n": "new"},) if call == "_enqueue" else ()
    if raised is None:
        assert getattr(ew, call)(*args) is None
    else:
        with pytest.raises(raised, match=rf"^name '{missing}' is not defined$"):
            getattr(ew, call)(*args)
    expected = list(entries)
    if call == "_enqueue" and missing != "_buffer_lock":
        expected.append({"n": "new"})
    assert buffer == (expected if batch_kept else [])
    if missing != "_buffer_lock":
        assert ew._buffer_lock.acquire(blocking=False), "the lock was not released"
        ew._buffer_lock.release()
