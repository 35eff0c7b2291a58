"""A local logs intake that records every request, and what the client's
tests wait for and send."""

from __future__ import annotations

import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

MODULE_NAME = "tessaline.core.errwatch"
TICK_QUALNAME = "_start_periodic_flush.<locals>._tick"
INTAKE_PATH = "/api/v2/logs"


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
