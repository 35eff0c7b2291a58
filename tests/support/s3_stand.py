"""A local S3 API for trying a shared store, and for tests and benchmarks: an
S3 server on 127.0.0.1 (moto's, or Ceph's radosgw), behind a small proxy that
counts the requests it serves and can inject faults.

As a command (`tools/dev.sh s3` runs it in the development environment):

    python tools/s3_stand.py [--server moto|rgw] [--port PORT] [--bucket NAME] [--prefix PREFIX]
    python tools/s3_stand.py --server rgw --run -- COMMAND [ARGS...]

The first starts the server on a free port (or PORT), makes the bucket, prints
the environment lines that point tessaline at it, and serves until Ctrl-C or
SIGTERM, then stops the server. The second runs COMMAND with
TESSALINE_TEST_S3_ENDPOINT and the keys set for the server (what the test
suite's S3 fixture reads), then stops the server and exits with COMMAND's
status.

The servers:
- moto: moto's standalone server (``python -m moto.server``), a mock of AWS
  written for tests; it takes any key.
- rgw: Ceph's RADOS Gateway, a real S3 server, standalone on its SQLite back
  end ("dbstore", no Ceph cluster), in a temporary folder that goes with it.
  It comes from Debian's `radosgw` package: on PATH, or else from the Debian
  root of tools/debian-root.sh (which needs root).
- an endpoint of your own (`S3Stand(upstream="http://HOST:PORT")`): nothing
  is started; the proxy forwards to it.

The local servers take the keys TESSALINE_S3_STAND_ACCESS_KEY and
TESSALINE_S3_STAND_SECRET_KEY (both "testing" when unset).

As a library:

    with S3Stand("rgw") as stand:
        stand.endpoint        # http://127.0.0.1:PORT, the counting proxy
        with stand.counting() as seen:
            ...               # S3 calls through stand.endpoint
        seen.requests         # [("GET", "/bucket/key"), ...] in arrival order
        seen.depth()          # the longest chain of requests, each sent after the last was answered
        with stand.latency(0.020):
            ...               # every request waits 20 ms before it is forwarded
        with stand.faults(0.3, kinds=FAULT_KINDS, seed=1):
            ...               # 30 % of requests fail in one of these ways
        with stand.faults(1.0, (REFUSED,), where="prefix=simulations/mode/"):
            ...               # only the requests whose decoded path and query hold that
        stand.server_log()    # radosgw only: its log, one line per request with its op=

Each server runs as a child process, terminated and waited for on exit.
Counting happens on the server's side of the connection, so it sees exactly
the requests that reached S3, whatever client-side caches answered.
"""

from __future__ import annotations

import argparse
import contextlib
import heapq
import http.client
import importlib.util
import math
import os
import random
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

HOST = "127.0.0.1"
STARTUP_TIMEOUT_S = 60.0
# Hop-by-hop headers are the proxy's own business on each side.
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"}
STARTUP_TIMEOUT_RGW_S = 600.0  # the first use may make the Debian root it comes from
# What the proxy can do to a request instead of serving it: answer with S3's
# InternalError (500) or SlowDown (503), reset the connection before any
# answer, or send the real answer's headers and only half its body. These
# are the transient faults; REFUSED answers as a server that refuses the
# request's signature, with no message (as radosgw does), which no retry
# mends.
FAULT_KINDS = ("500", "503", "reset", "truncate")
REFUSED = "refused"
_ERROR_ANSWERS = {
    "500": (500, "InternalError", "We encountered an internal error. Please try again."),
    "503": (503, "SlowDown", "Please reduce your request rate."),
    REFUSED: (403, "SignatureDoesNotMatch", None),
}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


class Seen:
    """The requests that arrived while a `counting()` block ran, and when
    each was served: `timeline` holds (method, path, arrived, answered) on
    the proxy's monotonic clock, answered once the answer is sent (or the
    request failed)."""

    def __init__(self) -> None:
        self.requests: list[tuple[str, str]] = []
        self.timeline: list[Served] = []

    def depth(self) -> int:
        """The longest chain of requests each of which arrived after the one
        before it was answered: the round trips the client waited for one
        after another, whatever ran beside them."""
        return chain_depth([(served.arrived, served.answered) for served in self.timeline])

    def __len__(self) -> int:
        return len(self.requests)

    def by_method(self) -> dict[str, int]:
        counts: dict[str, int] = {}
        for method, _ in self.requests:
            counts[method] = counts.get(method, 0) + 1
        return counts


class Served:
    """One request: its method and path, when it arrived and when it was answered."""

    __slots__ = ("answered", "arrived", "method", "path")

    def __init__(self, method: str, path: str, arrived: float) -> None:
        self.method, self.path, self.arrived = method, path, arrived
        self.answered = math.inf


def chain_depth(spans: list[tuple[float, float]]) -> int:
    """The longest chain of (start, end) spans, each starting at or after the
    end of the one before it."""
    waiting: list[tuple[float, int]] = []  # (end, the longest chain ending there), not yet ended
    ended_best = 0  # the longest chain among spans that ended by the current start
    best = 0
    for start, end in sorted(spans):
        while waiting and waiting[0][0] <= start:
            ended_best = max(ended_best, heapq.heappop(waiting)[1])
        depth = ended_best + 1
        heapq.heappush(waiting, (end, depth))
        best = max(best, depth)
    return best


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
        served = self.server.record(self.command, self.path)
        try:
            self._answer(body)
        finally:
            served.answered = time.monotonic()

    def _answer(self, body: bytes) -> None:
        if self.server.latency_s:
            time.sleep(self.server.latency_s)
        fault = self.server.pick_fault(self.path)
        if fault in _ERROR_ANSWERS:
            return self._answer_error(*_ERROR_ANSWERS[fault])
        if fault == "reset":
            return self._reset()
        upstream = http.client.HTTPConnection(self.server.upstream_host, self.server.upstream_port, timeout=60)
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

    def _answer_error(self, status: int, code: str, message: str | None) -> None:
        said = f"<Message>{message}</Message>" if message is not None else ""
        body = (
            f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>{said}'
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

    def __init__(self, upstream_host: str, upstream_port: int, port: int = 0) -> None:
        # Before binding: a failed bind calls server_close, which uses them.
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        super().__init__((HOST, port), _Forwarder)
        self.upstream_host = upstream_host
        self.upstream_port = upstream_port
        self._watchers: list[Seen] = []
        self.latency_s = 0.0
        self._fault_rate = 0.0
        self._fault_kinds: tuple[str, ...] = ()
        self._fault_where: str | None = None
        self._random = random.Random(0)

    def pick_fault(self, path: str) -> str | None:
        with self._lock:
            if self._fault_where is not None and self._fault_where not in urllib.parse.unquote(path):
                return None
            if not self._fault_rate or self._random.random() >= self._fault_rate:
                return None
            return self._random.choice(self._fault_kinds)

    @contextlib.contextmanager
    def faults(
        self, rate: float, kinds: tuple[str, ...] = FAULT_KINDS, seed: int = 0, where: str | None = None
    ) -> Iterator[None]:
        unknown = set(kinds) - {*FAULT_KINDS, REFUSED}
        if unknown:
            raise ValueError(f"unknown fault kinds {sorted(unknown)}; known: {(*FAULT_KINDS, REFUSED)}")
        with self._lock:
            self._fault_rate, self._fault_kinds, self._random = rate, tuple(kinds), random.Random(seed)
            self._fault_where = where
        try:
            yield
        finally:
            with self._lock:
                self._fault_rate, self._fault_kinds, self._fault_where = 0.0, (), None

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

    def record(self, method: str, path: str) -> Served:
        served = Served(method, path, time.monotonic())
        with self._lock:
            for seen in self._watchers:
                seen.requests.append((method, path))
                seen.timeline.append(served)
        return served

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


def stand_keys() -> tuple[str, str]:
    """The access key and secret the local servers take (a setting, so that
    no key is built in; the default is the usual one of local test servers)."""
    return (
        os.environ.get("TESSALINE_S3_STAND_ACCESS_KEY") or "testing",
        os.environ.get("TESSALINE_S3_STAND_SECRET_KEY") or "testing",
    )


def _wait_until_answering(process: subprocess.Popen[bytes], name: str, port: int, timeout: float) -> None:
    """Until an HTTP GET / on `port` gets any answer; raises if `process` ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} exited with status {process.returncode} while starting")
        try:
            connection = http.client.HTTPConnection(HOST, port, timeout=2)
            connection.request("GET", "/")
            connection.getresponse().read()
            connection.close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} did not answer on {HOST}:{port} within {timeout:.0f} s")


def _dies_with_this_process() -> None:
    """In a child before it runs its program (Linux): SIGTERM when the process
    that started it ends, even by SIGKILL, so no server outlives its stand."""
    if sys.platform == "linux":
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _end(process: subprocess.Popen[bytes] | None) -> None:
    """Terminate the child `process` (by its own id) and wait for it."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class MotoServer:
    """moto's standalone server on a free loopback port."""

    name = "moto"

    def __init__(self) -> None:
        self.process: subprocess.Popen[bytes] | None = None

    def start(self) -> int:
        port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", HOST, "-p", str(port)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        _wait_until_answering(self.process, "moto.server", port, STARTUP_TIMEOUT_S)
        return port

    def stop(self) -> None:
        _end(self.process)
        self.process = None


REPOSITORY = Path(__file__).resolve().parents[2]


def rgw_command_prefix() -> list[str]:
    """What runs radosgw's programs here: nothing when Debian's radosgw is
    installed (on PATH), else the Debian root of tools/debian-root.sh."""
    if shutil.which("radosgw") and shutil.which("radosgw-admin"):
        return []
    if sys.platform == "linux" and os.geteuid() == 0:
        return [str(REPOSITORY / "tools" / "debian-root.sh"), "run"]
    raise RuntimeError(
        "radosgw is not installed here: install Debian's radosgw package, or run as root, so that it runs "
        "from the Debian root that tools/debian-root.sh makes"
    )


# radosgw standalone: no Ceph cluster (no monitor, no authentication of its
# own clients), its objects in SQLite files, one log line per request with
# its op= (debug_rgw = 1).
RGW_CONFIGURATION = """\
[global]
    auth_client_required = none
    log_to_stderr = false
[client]
    rgw_backend_store = dbstore
    rgw_config_store = dbstore
    dbstore_db_dir = {folder}/db
    rgw_data = {folder}/db
    rgw_frontends = beast endpoint={host}:{port}
    log_file = {folder}/log/$name.log
    debug_rgw = 1
"""


class RgwServer:
    """Ceph's radosgw, standalone on its SQLite back end, on a free loopback
    port, in a temporary folder removed when it stops."""

    name = "rgw"

    def __init__(self) -> None:
        self.process: subprocess.Popen[bytes] | None = None
        self.folder: Path | None = None

    def start(self) -> int:
        prefix = rgw_command_prefix()
        # The Debian root shares the host's /tmp, at the same path.
        self.folder = Path(tempfile.mkdtemp(prefix="tessaline-rgw-", dir="/tmp" if prefix else None))
        (self.folder / "db").mkdir()
        (self.folder / "log").mkdir()
        port = free_port()
        configuration = self.folder / "ceph.conf"
        configuration.write_text(RGW_CONFIGURATION.format(folder=self.folder, host=HOST, port=port))
        common = ["-c", str(configuration), "--no-mon-config"]
        access_key, secret_key = stand_keys()
        made = subprocess.run(
            [*prefix, "radosgw-admin", *common, "user", "create", "--uid=testing", "--display-name=testing"]
            + [f"--access-key={access_key}", f"--secret={secret_key}"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=STARTUP_TIMEOUT_RGW_S,
        )
        if made.returncode != 0:
            # Its output holds the keys: only the end of its error output is shown.
            raise RuntimeError(f"radosgw-admin could not make the user: {made.stderr.decode()[-500:]}")
        with open(self.folder / "log" / "stdout.log", "wb") as output:
            self.process = subprocess.Popen(
                [*prefix, "radosgw", *common, "-f", "-n", "client.rgw"],
                stdin=subprocess.DEVNULL,
                stdout=output,
                stderr=subprocess.STDOUT,
                preexec_fn=_dies_with_this_process,  # noqa: PLW1509 - no thread runs yet
            )
        _wait_until_answering(self.process, "radosgw", port, STARTUP_TIMEOUT_RGW_S)
        return port

    def log(self) -> str:
        """Its log so far: one line per request served, with its op=."""
        assert self.folder is not None
        return (self.folder / "log" / "client.rgw.log").read_text(errors="replace")

    def stop(self) -> None:
        _end(self.process)
        self.process = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


SERVERS = {"moto": MotoServer, "rgw": RgwServer}


class ProxyUnavailable(RuntimeError):
    """The stand forwards to an endpoint the proxy cannot stand in front of."""


class S3Stand:
    """An S3 server (one of SERVERS, started here; or `upstream`, the
    http://HOST:PORT of one already running), and a counting proxy before it
    on `port` (0: a free one), which is the endpoint.

    An https `upstream` gets no proxy (the request's signature covers the
    host it was sent to): the endpoint is then the upstream itself, and
    counting, latency and faults raise ProxyUnavailable."""

    def __init__(self, server: str = "moto", port: int = 0, upstream: str | None = None) -> None:
        self.port = port
        self.server = None if upstream else SERVERS[server]()
        self.upstream = upstream
        self.server_endpoint = upstream or ""
        self.proxy: _CountingProxy | None = None
        self._proxy_thread: threading.Thread | None = None

    @property
    def name(self) -> str:
        """The server: "moto", "rgw", or "endpoint" for an upstream of one's own."""
        return self.server.name if self.server is not None else "endpoint"

    @property
    def endpoint(self) -> str:
        if self.proxy is None:
            return self.server_endpoint
        return f"http://{HOST}:{self.proxy.server_address[1]}"

    def _proxy(self) -> _CountingProxy:
        if self.proxy is None:
            raise ProxyUnavailable(f"no counting proxy stands before {self.server_endpoint} (https)")
        return self.proxy

    def counting(self) -> contextlib.AbstractContextManager[Seen]:
        return self._proxy().counting()

    def faults(self, rate: float, kinds: tuple[str, ...] = FAULT_KINDS, seed: int = 0, where: str | None = None):
        """Within the block, each request fails with probability `rate`, in one of `kinds`; with `where`,
        only requests whose path and query (URL-decoded) hold that text."""
        return self._proxy().faults(rate, kinds, seed, where)

    def latency(self, seconds: float) -> contextlib.AbstractContextManager[None]:
        """Within the block, each request waits `seconds` before it is served (a round trip)."""
        return self._proxy().latency(seconds)

    def server_log(self) -> str:
        """The server's own log of requests (radosgw only)."""
        if not isinstance(self.server, RgwServer):
            raise ProxyUnavailable(f"the {self.name} server keeps no log of requests here")
        return self.server.log()

    def start(self) -> S3Stand:
        try:
            if self.server is not None:
                self.server_endpoint = f"http://{HOST}:{self.server.start()}"
            upstream = urllib.parse.urlsplit(self.server_endpoint)
            if upstream.scheme == "http":
                self.proxy = _CountingProxy(upstream.hostname or HOST, upstream.port or 80, self.port)
                self._proxy_thread = threading.Thread(target=self.proxy.serve_forever, name="s3-proxy", daemon=True)
                self._proxy_thread.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.proxy is not None:
            self.proxy.shutdown()
            self.proxy.server_close()
            self.proxy = None
        if self.server is not None:
            self.server.stop()

    def __enter__(self) -> S3Stand:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def credentials() -> dict[str, str]:
    """The settings of the S3 library for the local servers; the region is
    the one moto makes buckets in by default."""
    access_key, secret_key = stand_keys()
    return {"AWS_ACCESS_KEY_ID": access_key, "AWS_SECRET_ACCESS_KEY": secret_key, "AWS_DEFAULT_REGION": "us-east-1"}


def make_bucket(endpoint: str, bucket: str) -> None:
    """Create `bucket` on the server at `endpoint`, with the stand's keys."""
    import boto3

    keys = credentials()
    boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=keys["AWS_ACCESS_KEY_ID"],
        aws_secret_access_key=keys["AWS_SECRET_ACCESS_KEY"],
        region_name=keys["AWS_DEFAULT_REGION"],
    ).create_bucket(Bucket=bucket)


def environment_lines(endpoint: str, bucket: str, prefix: str) -> list[str]:
    root = f"s3://{bucket}/{prefix}" if prefix else f"s3://{bucket}"
    settings = {**credentials(), "AWS_ENDPOINT_URL": endpoint, "TESSALINE_SIMULATIONS_DIR": root}
    lines = [f"export {name}={shlex.quote(value)}" for name, value in settings.items()]
    if settings["AWS_SECRET_ACCESS_KEY"] != "testing":
        # A secret of one's own is never printed: the line names where it is.
        lines[1] = 'export AWS_SECRET_ACCESS_KEY="$TESSALINE_S3_STAND_SECRET_KEY"'
    return lines


def bucket_name(text: str) -> str:
    """An S3 bucket name, as the argument of --bucket."""
    if not re.fullmatch(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]", text):
        raise argparse.ArgumentTypeError("an S3 bucket name has 3 to 63 lower-case letters, digits, dots and hyphens")
    return text


def _stop(signum: int, frame: object) -> None:
    # Ctrl-C and SIGTERM stop the server once: a second one while it stops
    # must not leave the server's process behind.
    for each in (signal.SIGINT, signal.SIGTERM):
        signal.signal(each, signal.SIG_IGN)
    raise KeyboardInterrupt


def _missing_server(server: str) -> str | None:
    if server == "moto" and importlib.util.find_spec("moto") is None:
        return "moto's S3 server is not installed in this environment: run tools/dev.sh s3, or pip install 'moto[s3]'"
    if importlib.util.find_spec("boto3") is None:
        return "boto3 is not installed in this environment: run tools/dev.sh s3, or pip install boto3"
    return None


def _serve(stand: S3Stand, args: argparse.Namespace) -> int:
    if args.run:
        # The command's S3 tests reach the server itself; their fixture puts
        # a counting proxy of its own before it.
        environment = {**os.environ, **credentials(), "TESSALINE_TEST_S3_ENDPOINT": stand.server_endpoint}
        return subprocess.call(args.run, env=environment)
    make_bucket(stand.endpoint, args.bucket)
    print(f"# A local S3 server ({stand.name}) serves {stand.endpoint}, with the bucket {args.bucket}.")
    print("# Paste these lines into another terminal; Ctrl-C here stops the server.")
    print("\n".join(environment_lines(stand.endpoint, args.bucket, args.prefix)), flush=True)
    while True:
        time.sleep(3600)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="s3_stand.py",
        description="A local S3 server on 127.0.0.1 with one bucket, to try a shared store: prints the "
        "environment lines that point tessaline at it, and serves until Ctrl-C or SIGTERM. With --run, runs a "
        "command against it instead (TESSALINE_TEST_S3_ENDPOINT and the keys set), then stops it.",
    )
    parser.add_argument(
        "--server", choices=sorted(SERVERS), default="moto", help="moto's mock, or Ceph's radosgw (default: moto)"
    )
    parser.add_argument("--port", type=int, default=0, help="the port of the S3 endpoint (default: a free one)")
    parser.add_argument(
        "--bucket", type=bucket_name, default="tessaline-local", help="the bucket to make (default: %(default)s)"
    )
    parser.add_argument(
        "--prefix", default="simulations", help="the folder of the store in the bucket (default: %(default)s)"
    )
    parser.add_argument("--run", action="store_true", help="run the command after -- against the server, then stop it")
    argv = sys.argv[1:] if argv is None else argv
    # Everything after --run's "--" is the command, whatever options it has.
    command = argv[argv.index("--") + 1 :] if "--" in argv else []
    args = parser.parse_args(argv[: len(argv) - len(command) - 1] if "--" in argv else argv)
    args.run = command if args.run else None
    if args.run is not None and not args.run:
        parser.error("--run needs a command after --")
    missing = _missing_server(args.server)
    if missing:
        print(f"s3_stand.py: error: {missing}", file=sys.stderr)
        return 1
    for each in (signal.SIGINT, signal.SIGTERM):
        signal.signal(each, _stop)
    status = 0
    try:
        with S3Stand(args.server, port=args.port) as stand:
            status = _serve(stand, args)
    except KeyboardInterrupt:
        status = 130 if args.run else 0
    except OSError as error:
        where = f" on {HOST}:{args.port}" if args.port else ""
        print(f"s3_stand.py: error: cannot serve S3{where}: {error.strerror or error}", file=sys.stderr)
        return 1
    except RuntimeError as error:
        print(f"s3_stand.py: error: {error}", file=sys.stderr)
        return 1
    if not args.run:
        print("# The local S3 server has stopped.", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
