"""A local S3 API for trying a shared store, and for tests and benchmarks:
moto's standalone server on 127.0.0.1, behind a small proxy that counts the
requests it serves.

As a command (`tools/dev.sh s3` runs it in the development environment):

    python tools/moto_stand.py [--port PORT] [--bucket NAME] [--prefix PREFIX]

starts the server on a free port (or PORT), makes the bucket, prints the
environment lines that point tessaline at it, and serves until Ctrl-C or
SIGTERM, then stops the server.

As a library:

    with MotoStand() as stand:
        stand.endpoint        # http://127.0.0.1:PORT, the counting proxy
        with stand.counting() as seen:
            ...               # S3 calls through stand.endpoint
        seen.requests         # [("GET", "/bucket/key"), ...] in arrival order
        with stand.latency(0.020):
            ...               # every request waits 20 ms before it is forwarded
        with stand.faults(0.3, kinds=FAULT_KINDS, seed=1):
            ...               # 30 % of requests fail in one of these ways

The server runs as a child process (``python -m moto.server``) and is
terminated and waited for on exit. Counting happens on the server's side of
the connection, so it sees exactly the requests that reached S3, whatever
client-side caches answered.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import importlib.util
import random
import re
import shlex
import signal
import socket
import struct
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
# What the proxy can do to a request instead of serving it: answer with S3's
# InternalError (500) or SlowDown (503), reset the connection before any
# answer, or send the real answer's headers and only half its body.
FAULT_KINDS = ("500", "503", "reset", "truncate")
_ERROR_ANSWERS = {
    "500": (500, "InternalError", "We encountered an internal error. Please try again."),
    "503": (503, "SlowDown", "Please reduce your request rate."),
}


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
        if self.server.latency_s:
            time.sleep(self.server.latency_s)
        fault = self.server.pick_fault()
        if fault in _ERROR_ANSWERS:
            return self._answer_error(*_ERROR_ANSWERS[fault])
        if fault == "reset":
            return self._reset()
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
            if fault == "truncate" and (self.command == "HEAD" or not payload):
                # Nothing to cut short: the answer is lost after the request took effect.
                return self._reset()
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
                if fault == "truncate":
                    self.wfile.write(payload[: len(payload) // 2])
                    self.wfile.flush()
                    return self._reset()
                self.wfile.write(payload)
        finally:
            upstream.close()

    def _answer_error(self, status: int, code: str, message: str) -> None:
        body = (
            f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f"<Resource>{self.path}</Resource><RequestId>fault</RequestId></Error>"
        ).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body) if self.command != "HEAD" else 0))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _reset(self) -> None:
        # SO_LINGER with a zero timeout makes close() send RST, not FIN.
        with contextlib.suppress(OSError):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _forward


class _CountingProxy(ThreadingHTTPServer):
    # Connection threads are joined on close, after their sockets are shut
    # down: nothing of the proxy outlives stop().
    daemon_threads = False
    block_on_close = True

    def __init__(self, upstream_port: int, port: int = 0) -> None:
        # Before binding: a failed bind calls server_close, which uses them.
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        super().__init__((HOST, port), _Forwarder)
        self.upstream_port = upstream_port
        self._watchers: list[Seen] = []
        self.latency_s = 0.0
        self._fault_rate = 0.0
        self._fault_kinds: tuple[str, ...] = ()
        self._random = random.Random(0)

    def pick_fault(self) -> str | None:
        with self._lock:
            if not self._fault_rate or self._random.random() >= self._fault_rate:
                return None
            return self._random.choice(self._fault_kinds)

    @contextlib.contextmanager
    def faults(self, rate: float, kinds: tuple[str, ...] = FAULT_KINDS, seed: int = 0) -> Iterator[None]:
        unknown = set(kinds) - set(FAULT_KINDS)
        if unknown:
            raise ValueError(f"unknown fault kinds {sorted(unknown)}; known: {FAULT_KINDS}")
        with self._lock:
            self._fault_rate, self._fault_kinds, self._random = rate, tuple(kinds), random.Random(seed)
        try:
            yield
        finally:
            with self._lock:
                self._fault_rate, self._fault_kinds = 0.0, ()

    @contextlib.contextmanager
    def latency(self, seconds: float) -> Iterator[None]:
        self.latency_s = seconds
        try:
            yield
        finally:
            self.latency_s = 0.0

    def process_request_thread(self, request, client_address) -> None:  # noqa: ANN001 - base class signature
        with self._lock:
            self._connections.add(request)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._lock:
                self._connections.discard(request)

    def handle_error(self, request, client_address) -> None:  # noqa: ANN001 - base class signature
        # A client that hung up (a reset, a caller that stopped waiting) is no
        # fault of the proxy's.
        if not isinstance(sys.exception(), ConnectionError):
            super().handle_error(request, client_address)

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
    """moto's S3 server on a free loopback port, and a counting proxy before it
    on `port` (0: a free one), which is the endpoint."""

    def __init__(self, port: int = 0) -> None:
        self.port = port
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

    def faults(self, rate: float, kinds: tuple[str, ...] = FAULT_KINDS, seed: int = 0):
        """Within the block, each request fails with probability `rate`, in one of `kinds`."""
        assert self.proxy is not None
        return self.proxy.faults(rate, kinds, seed)

    def latency(self, seconds: float) -> contextlib.AbstractContextManager[None]:
        """Within the block, each request waits `seconds` before it is served (a round trip)."""
        assert self.proxy is not None
        return self.proxy.latency(seconds)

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
            self.proxy = _CountingProxy(port, self.port)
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


# What the command prints for the store and the S3 library to use. moto takes
# any key; the region is the one it makes buckets in by default.
CREDENTIALS = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1"}


def make_bucket(endpoint_port: int, bucket: str) -> None:
    """Create `bucket` (a path-style PUT; moto checks no signature)."""
    connection = http.client.HTTPConnection(HOST, endpoint_port, timeout=30)
    try:
        connection.request("PUT", f"/{bucket}")
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    if response.status != 200:
        raise RuntimeError(f"the bucket {bucket!r} could not be made: HTTP {response.status} {body[:300]!r}")


def environment_lines(endpoint: str, bucket: str, prefix: str) -> list[str]:
    root = f"s3://{bucket}/{prefix}" if prefix else f"s3://{bucket}"
    settings = {**CREDENTIALS, "AWS_ENDPOINT_URL": endpoint, "TESSALINE_SIMULATIONS_DIR": root}
    return [f"export {name}={shlex.quote(value)}" for name, value in settings.items()]


def bucket_name(text: str) -> str:
    """An S3 bucket name, as the argument of --bucket."""
    if not re.fullmatch(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]", text):
        raise argparse.ArgumentTypeError("an S3 bucket name has 3 to 63 lower-case letters, digits, dots and hyphens")
    return text


def _stop(signum: int, frame: object) -> None:
    # Ctrl-C and SIGTERM stop the server once: a second one while it stops
    # must not leave moto's process behind.
    for each in (signal.SIGINT, signal.SIGTERM):
        signal.signal(each, signal.SIG_IGN)
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="moto_stand.py",
        description="A local S3 server (moto) on 127.0.0.1 with one bucket, to try a shared store: prints the "
        "environment lines that point tessaline at it, and serves until Ctrl-C or SIGTERM.",
    )
    parser.add_argument("--port", type=int, default=0, help="the port of the S3 endpoint (default: a free one)")
    parser.add_argument(
        "--bucket", type=bucket_name, default="tessaline-local", help="the bucket to make (default: %(default)s)"
    )
    parser.add_argument(
        "--prefix", default="simulations", help="the folder of the store in the bucket (default: %(default)s)"
    )
    args = parser.parse_args(argv)
    if importlib.util.find_spec("moto") is None:
        print(
            "moto_stand.py: error: moto's S3 server is not installed in this environment: run tools/dev.sh s3, "
            "or pip install 'moto[s3]' flask flask-cors",
            file=sys.stderr,
        )
        return 1
    for each in (signal.SIGINT, signal.SIGTERM):
        signal.signal(each, _stop)
    try:
        with MotoStand(port=args.port) as stand:
            assert stand.proxy is not None
            make_bucket(stand.proxy.server_address[1], args.bucket)
            print(f"# A local S3 server serves {stand.endpoint}, with the bucket {args.bucket}.")
            print("# Paste these lines into another terminal; Ctrl-C here stops the server.")
            print("\n".join(environment_lines(stand.endpoint, args.bucket, args.prefix)), flush=True)
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    except OSError as error:
        where = f" on {HOST}:{args.port}" if args.port else ""
        print(f"moto_stand.py: error: cannot serve S3{where}: {error.strerror or error}", file=sys.stderr)
        return 1
    except RuntimeError as error:
        print(f"moto_stand.py: error: {error}", file=sys.stderr)
        return 1
    print("# The local S3 server has stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
