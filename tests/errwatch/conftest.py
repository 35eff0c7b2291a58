"""Shared fixtures for the error-tracking client tests.

Every test runs against the installed native module with its state saved
before and restored after, and with the intake URL pointing at 127.0.0.1:
a port nobody listens on, unless the test asks for a local intake.
"""

from __future__ import annotations

import importlib
import json
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from urllib.parse import parse_qsl, urlsplit

import pytest

from tests.conftest import ERRWATCH_STATE_NAMES, REPOSITORY, load_tool

intake_stand = load_tool("intake_stand", REPOSITORY / "tools" / "intake_stand.py")

MODULE_NAME = "tessaline.core.errwatch"
TICK_QUALNAME = "_start_periodic_flush.<locals>._tick"
INTAKE_PATH = "/api/v2/logs"

# Names whose values a test may rebind; all are put back afterwards.
_SAVED_NAMES = (
    *ERRWATCH_STATE_NAMES,
    "httpx",
    "socket",
    "platform",
    "sys",
    "threading",
    "traceback",
    "init",
    "shutdown",
    "track_error",
    "track_warning",
    "_resolve_environment",
    "_normalize_error",
    "_now_ms",
    "_enqueue",
    "_flush",
    "_start_periodic_flush",
    "_stop_periodic_flush",
)

_ENV_VARS = (
    "TESSALINE_API_HOST",
    "TESSALINE_ERRWATCH_CLIENT_TOKEN",
    "TESSALINE_ERRWATCH_INTAKE_URL",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)


def wait_until(predicate, timeout=10.0, interval=0.01):
    """Poll `predicate` until it is true or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def tick_timers():
    """Live timer threads armed by the client's periodic flush."""
    return [
        t
        for t in threading.enumerate()
        if isinstance(t, threading.Timer) and getattr(t.function, "__qualname__", None) == TICK_QUALNAME
    ]


def make_entries(count, start=0):
    """Small stand-in log entries, numbered so that order can be checked."""
    return [{"n": i, "message": f"entry {i}"} for i in range(start, start + count)]


def dead_port():
    """A port on 127.0.0.1 with no listener: connections to it are refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def tools():
    """Helpers for the test modules (conftest itself is not importable by them)."""
    return SimpleNamespace(
        wait_until=wait_until,
        tick_timers=tick_timers,
        make_entries=make_entries,
        dead_port=dead_port,
        tick_qualname=TICK_QUALNAME,
    )


@pytest.fixture(scope="session")
def ew():
    """The native module under test."""
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(autouse=True)
def errwatch_state(request, monkeypatch):
    """Save the client's module state, keep it off the network, restore it after."""
    for name in _ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    if "ew" not in request.fixturenames:
        yield None
        return
    module = request.getfixturevalue("ew")
    saved = {name: getattr(module, name) for name in _SAVED_NAMES if hasattr(module, name)}
    saved_entries = list(module._buffer)
    module.INTAKE_URL = f"http://127.0.0.1:{dead_port()}{INTAKE_PATH}"
    try:
        yield module
    finally:
        module._enabled = False
        # A tick may be running and re-arm once; cancel until the chain is gone.
        for _ in range(50):
            timers = tick_timers()
            if not timers:
                break
            for timer in timers:
                timer.cancel()
            for timer in timers:
                timer.join(timeout=6.0)
        for name, value in saved.items():
            setattr(module, name, value)
        module._flush_timer = saved.get("_flush_timer")
        module._buffer[:] = saved_entries


class Intake:
    """A local stand-in for the logs intake that records every request."""

    def __init__(self, tls_context=None):
        self.requests = []
        self.status = 202
        self.delay = 0.0
        self._lock = threading.Lock()
        self._release = threading.Event()
        intake = self

        class Handler(BaseHTTPRequestHandler):
            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                record = {
                    "method": self.command,
                    "path": parts.path,
                    "raw_query": parts.query,
                    "query": parse_qsl(parts.query, keep_blank_values=True),
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "raw_body": raw,
                    "body": body,
                    "thread": threading.get_ident(),
                }
                with intake._lock:
                    intake.requests.append(record)
                if intake.delay:
                    intake._release.wait(intake.delay)
                try:
                    payload = b'{"ok": true}'
                    self.send_response(intake.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass

            do_POST = do_GET = do_PUT = _record

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if tls_context is not None else "http"
        self.port = self.server.server_address[1]
        self.url = f"{scheme}://127.0.0.1:{self.port}{INTAKE_PATH}"
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def batches(self):
        with self._lock:
            return [r["body"] for r in self.requests]

    def wait_for(self, count, timeout=10.0):
        return wait_until(lambda: len(self.requests) >= count, timeout)

    def close(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5.0)


@pytest.fixture
def intake(errwatch_state, ew):
    """A plain-HTTP intake on 127.0.0.1; the client's INTAKE_URL points at it."""
    server = Intake()
    ew.INTAKE_URL = server.url
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def tls_ca():
    trustme = pytest.importorskip("trustme")
    return trustme.CA()


@pytest.fixture
def server_tls(tls_ca, tmp_path, monkeypatch):
    """A server TLS context for 127.0.0.1 with a certificate from a throwaway CA, which clients trust.

    httpx builds its TLS context when a client is created and honours
    SSL_CERT_FILE, so pointing that at the CA makes verification succeed.
    """
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1").configure_cert(server_context)
    ca_file = tmp_path / "intake-ca.pem"
    tls_ca.cert_pem.write_to_path(str(ca_file))
    monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return SimpleNamespace(context=server_context, ca_file=str(ca_file))


@pytest.fixture
def https_intake(errwatch_state, ew, server_tls):
    """An HTTPS intake on 127.0.0.1 that the client trusts."""
    server = Intake(tls_context=server_tls.context)
    server.ca_file = server_tls.ca_file
    ew.INTAKE_URL = server.url
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def stand(errwatch_state, ew, request):
    """stand(behaviour, tls=False, **options): a raw intake (tools/intake_stand.py) the client points at."""
    made = []

    def make(behaviour="answers", *, tls=False, **options):
        context = request.getfixturevalue("server_tls").context if tls else None
        server = intake_stand.IntakeStand(behaviour, tls_context=context, **options)
        made.append(server)
        ew.INTAKE_URL = server.url
        return server

    yield make
    for server in made:
        server.close()


@pytest.fixture
def settings(monkeypatch):
    """Replace the host's settings with a given object (or a raising callable)."""
    import tessaline.settings as host_settings

    def use(value=None, *, raises=None):
        def get_settings():
            if raises is not None:
                raise raises
            return value

        monkeypatch.setattr(host_settings, "get_settings", get_settings)

    return use
