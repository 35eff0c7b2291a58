"""Delivery on the genuine httpx: one deadline for the whole request, the answer left unread.

httpx's own timeout bounds each read and write; the client's 5 seconds bound
connecting, sending and receiving the answer's headers together, whatever the
intake does. Wherever httpx or its Client is not the standard one, the plain
post runs exactly as written. The intake cannot tell the two apart.
"""

from __future__ import annotations

import json
import os
import threading
import time
import types
from pathlib import Path

import httpx
import pytest

from tests.support.helpers import functions_run_by
from tests.support.suite import REPOSITORY

# Well beyond the 5-second deadline, and well short of the drips, which never
# end: a bound that a loaded machine keeps and that still proves the deadline.
BOUND_S = 12.0
HTTPX_FILES = {str(path) for path in Path(httpx.__file__).parent.rglob("*.py")}


def plain_httpx():
    """httpx as a caller may rebind it: the real client, behind another module object."""
    return types.SimpleNamespace(Client=httpx.Client)


def open_descriptors() -> int:
    """How many file descriptors this process holds (0 where the system cannot say)."""
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 0


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_both_twins_send_the_same_request_bytes(ew, stand, tls):
    server = stand("answers", tls=tls)
    entries = [{"message": 'naïve ✓ "quoted"', "n": 1, "nested": {"b": [1.5, None, True]}}, {"status": "warn"}]
    for twin in ("genuine", "plain"):
        if twin == "plain":
            ew.httpx = plain_httpx()
        ew._buffer.extend(entries)
        ew._flush()
    assert server.wait_for(2)
    genuine, plain = server.requests
    assert genuine.startswith(b"POST /api/v2/logs?dd-api-key=")
    assert genuine == plain


# An intake that goes silent holds either twin for httpx's 5-second read
# timeout at most. One that drips a byte now and then is cut by the
# delivery's deadline, which only the genuine httpx's fast path has: the
# plain post bounds each read alone (docs/deliberate-choices.md).
needs_the_deadline = pytest.mark.needs("fast_paths")


@pytest.mark.parametrize(
    ("behaviour", "tls", "caller"),
    [
        pytest.param("drips headers", False, "shutdown", id="drips-headers", marks=needs_the_deadline),
        pytest.param("drips headers", True, "the filling entry", id="drips-headers-tls", marks=needs_the_deadline),
        pytest.param("never answers", False, "shutdown", id="never-answers"),
        pytest.param("stalls mid-body", False, "shutdown", id="stalls-mid-body"),
        pytest.param("drips the body", True, "the filling entry", id="drips-the-body-tls", marks=needs_the_deadline),
    ],
)
def test_a_hostile_intake_holds_a_delivery_for_the_deadline_at_most(ew, stand, tools, behaviour, tls, caller):
    server = stand(behaviour, tls=tls)
    threads, descriptors = threading.active_count(), open_descriptors()
    entries = tools.make_entries(ew.MAX_BUFFER_SIZE)
    started = time.monotonic()
    if caller == "shutdown":
        ew._buffer.extend(entries)
        ew.shutdown()
    else:
        for entry in entries:
            ew._enqueue(entry)
    elapsed = time.monotonic() - started
    assert elapsed < BOUND_S
    assert server.wait_for(1)
    assert ew._buffer == []
    # Nothing stays behind: the connection is closed, and no thread was
    # started (the stand's own thread for the connection ends once it is closed).
    assert tools.wait_until(lambda: threading.active_count() <= threads and open_descriptors() <= descriptors)


def test_shutdown_with_a_batch_on_its_way_to_a_silent_intake_takes_one_deadline(ew, stand, tools, twin):
    # shutdown() sends its own batch while another thread's is on its way,
    # and waits for that one until one deadline after it began: two silent
    # requests hold it for one deadline, not two. On either twin: httpx's
    # read timeout is the same 5 seconds.
    server = stand("never answers")
    entries = tools.make_entries(ew.MAX_BUFFER_SIZE + 1)
    ew._buffer.extend(entries[: ew.MAX_BUFFER_SIZE - 1])
    flusher = threading.Thread(target=ew._enqueue, args=(entries[ew.MAX_BUFFER_SIZE - 1],))
    flusher.start()
    assert server.wait_for(1)
    ew._buffer.append(entries[-1])
    started = time.monotonic()
    ew.shutdown()
    elapsed = time.monotonic() - started
    assert server.wait_for(2)
    # The plain post's read timeout starts once its request is sent, a moment
    # after its flush began: that thread may end just after shutdown() returns.
    flusher.join(timeout=0 if twin == "fast" else 2.0)
    assert not flusher.is_alive()
    # One 5-second deadline and a loaded machine's margin; two would be 10.
    assert elapsed < 8.0
    assert ew._buffer == []


@pytest.mark.needs("fast_paths")  # the genuine httpx's fast path: the plain post reads the answer whole
def test_a_large_answer_is_left_unread(run_python):
    # The delivery benchmark's own measure, in a fresh interpreter: the peak
    # resident memory of a shutdown() whose batch is answered with 200 MB.
    pytest.importorskip("resource", reason="the peak resident memory is read through the resource module")
    script = (
        f"import json, sys; sys.path.insert(0, {str(REPOSITORY)!r}); from benchmarks.delivery import measure; "
        "print(json.dumps(measure({'behaviour': 'answers 200 MB'}, 1, 'genuine')))"
    )
    figures = json.loads(run_python(script).splitlines()[-1])
    assert figures["received"] == 1
    assert figures["peak_mb"] < 50  # reading the answer raises it by about 380 MB


def _passing_on(original):
    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    return wrapper


def _post_without_closure(self, url, **kwargs):
    return self.request("POST", url, **kwargs)


# Each change hands the delivery to the plain post: the namespace's httpx is
# another object, httpx's Client another class, or one of the Client methods
# the twins use differently another function or another code.
CHANGES = {
    "httpx rebound on the module": lambda ew, patch: setattr(ew, "httpx", plain_httpx()),
    "Client rebound on httpx": lambda ew, patch: patch.setattr(httpx, "Client", type("Client", (httpx.Client,), {})),
    "post replaced": lambda ew, patch: patch.setattr(httpx.Client, "post", _passing_on(httpx.Client.post)),
    "send replaced": lambda ew, patch: patch.setattr(httpx.Client, "send", _passing_on(httpx.Client.send)),
    "build_request replaced on the base class": lambda ew, patch: patch.setattr(
        httpx.Client.__mro__[1], "build_request", _passing_on(httpx.Client.build_request)
    ),
    "post's code replaced": lambda ew, patch: patch.setattr(
        httpx.Client.post, "__code__", _post_without_closure.__code__
    ),
}


@pytest.mark.needs("fast_paths")  # which twin runs: the fast path's own mechanics
@pytest.mark.parametrize("change", CHANGES)
def test_the_plain_post_runs_unless_httpx_is_the_genuine_one(ew, intake, change):
    def deliver():
        ew._buffer.append({"n": 1})
        ew._flush()

    # Only reading the response goes on to iter_raw, and only the plain post reads it.
    def genuine_ran():
        functions = functions_run_by(deliver, HTTPX_FILES)
        return "send" in functions and not {"post", "iter_raw"} & functions

    assert genuine_ran()
    with pytest.MonkeyPatch.context() as patch:
        CHANGES[change](ew, patch)
        assert "iter_raw" in functions_run_by(deliver, HTTPX_FILES)
        ew.httpx = httpx
    # Undone, the genuine httpx takes the bounded delivery again.
    assert genuine_ran()
    assert intake.batches() == [[{"n": 1}]] * 3
