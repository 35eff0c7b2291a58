"""A local S3 API for tests and benchmarks: moto's standalone server on
127.0.0.1, behind a small proxy that counts the requests it serves.

    with MotoStand() as stand:
        stand.endpoint        # http://127.0.0.1:PORT, the counting proxy
        with stand.counting() as seen:
            ...               # S3 calls through stand.endpoint
        seen.requests         # [("GET", "/bucket/key"), ...] in arrival order

The server runs as a child process (``python -m moto.server``) and is
terminated and waited for on exit. Counting happens on the server's side of
the connection, so it sees exactly the requests that reached S3, whatever
client-side caches answered.
"""

from __future__ import annotations

import contextlib
import http.client
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
STARTUP_TIMEOUT_S = 60.0
# Hop-by-hop headers are the proxy's own business on each side.
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


class Seen:
    """The requests that arrived while a `counting()` block ran."""

    def __init__(self) -> None:
        self.requests: list[tuple[str, str]] = []

    def __len__(self) -> int:
        return len(self.requests)

    def by_method(self) -> dict[str, int]:
        counts: dict[str, int] = {}
        for method, _ in self.requests:
            counts[method] = counts.get(method, 0) + 1
        return counts


class _Forwarder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _CountingProxy

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 - base class signature
        pass

    def _body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _forward(self) -> None:
        body = self._body()
        self.server.record(self.command, self.path)
        upstream = http.client.HTTPConnection(HOST, self.server.upstream_port, timeout=60)
        try:
            upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                    upstream.putheader(name, value)
            if body or self.command in ("PUT", "POST"):
                upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body or None)
            response = upstream.getresponse()
            payload = response.read()
            self.send_response_only(response.status, response.reason)
            for name, value in response.getheaders():
                lowered = name.lower()
                if lowered in HOP_BY_HOP:
                    continue
                # A HEAD answer keeps the object's length; every other answer
                # is sent whole with the length of what is sent.
                if lowered == "content-length" and self.command != "HEAD":
                    continue
                self.send_header(name, value)
            if self.command != "HEAD":
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD" and payload:
                self.wfile.write(payload)
        finally:
            upstream.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _forward


class _CountingProxy(ThreadingHTTPServer):
    # Connection threads are joined on close, after their sockets are shut
    # down: nothing of the proxy outlives stop().
    daemon_threads = False
    block_on_close = True

    def __init__(self, upstream_port: int) -> None:
        super().__init__((HOST, 0), _Forwarder)
        self.upstream_port = upstream_port
        self._lock = threading.Lock()
        self._watchers: list[Seen] = []
        self._connections: set[socket.socket] = set()

    def process_request_thread(self, request, client_address) -> None:  # noqa: ANN001 - base class signature
        with self._lock:
            self._connections.add(request)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._lock:
                self._connections.discard(request)

    def server_close(self) -> None:
        with self._lock:
            for connection in self._connections:
                with contextlib.suppress(OSError):
                    connection.shutdown(socket.SHUT_RDWR)
        super().server_close()

    def record(self, method: str, path: str) -> None:
        with self._lock:
            for seen in self._watchers:
                seen.requests.append((method, path))

    @contextlib.contextmanager
    def counting(self) -> Iterator[Seen]:
        seen = Seen()
        with self._lock:
            self._watchers.append(seen)
        try:
            yield seen
        finally:
            with self._lock:
                self._watchers.remove(seen)


class MotoStand:
    """moto's S3 server on a free loopback port, and a counting proxy before it."""

    def __init__(self) -> None:
        self.process: subprocess.Popen[bytes] | None = None
        self.proxy: _CountingProxy | None = None
        self._proxy_thread: threading.Thread | None = None

    @property
    def endpoint(self) -> str:
        assert self.proxy is not None
        return f"http://{HOST}:{self.proxy.server_address[1]}"

    def counting(self) -> contextlib.AbstractContextManager[Seen]:
        assert self.proxy is not None
        return self.proxy.counting()

    def start(self) -> MotoStand:
        port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", HOST, "-p", str(port)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            self._wait_until_listening(port)
            self.proxy = _CountingProxy(port)
            self._proxy_thread = threading.Thread(target=self.proxy.serve_forever, name="moto-proxy", daemon=True)
            self._proxy_thread.start()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_until_listening(self, port: int) -> None:
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process is not None and self.process.poll() is not None:
                raise RuntimeError(f"moto.server exited with status {self.process.returncode} while starting")
            try:
                connection = http.client.HTTPConnection(HOST, port, timeout=2)
                connection.request("GET", "/moto-api/")
                connection.getresponse().read()
                connection.close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"moto.server did not answer on {HOST}:{port} within {STARTUP_TIMEOUT_S:.0f} s")

    def stop(self) -> None:
        if self.proxy is not None:
            self.proxy.shutdown()
            self.proxy.server_close()
            self.proxy = None
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def __enter__(self) -> MotoStand:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()
