"""A local logs intake for tests and benchmarks that answers, or misbehaves, on purpose.

    with IntakeStand("drips headers", interval=0.5) as stand:
        stand.url             # http://127.0.0.1:PORT/api/v2/logs
        ...                   # point the client's INTAKE_URL at it and flush
        stand.requests        # the raw bytes of each request, in arrival order

It listens on 127.0.0.1 on a port of the system's choosing, plain or over TLS
(`tls_context`, a server-side ssl.SSLContext), reads each request whole (its
headers, then as many body bytes as Content-Length says), keeps its raw bytes,
and then, by `behaviour`:

    "answers"          202 Accepted with a short JSON body
    "drips headers"    the status line and headers one byte every `interval`
                       seconds: the first `drip_bytes` of them when given, then
                       the rest at once; else a header that never ends
    "never answers"    nothing, until the client goes away
    "stalls mid-body"  complete headers announcing a 1,000-byte body, half of
                       it, then nothing, until the client goes away
    "drips the body"   complete headers announcing a 1 GB body, then one body
                       byte every `interval` seconds
    "answers 200 MB"   202 with a body of `body_bytes` (200 MB) zeros, sent as
                       fast as the client takes it, from one 1 MB buffer

Whatever it does, the stand closes a connection `lasts` seconds (60) after
the request arrived, so that a client without a deadline of its own comes
back too (late). Each connection is served on its own daemon thread, which
ends when the client closes the connection, when it has lasted, or when the
stand closes; close() (or leaving the `with` block) stops accepting and waits
for them.
"""

from __future__ import annotations

import socket
import ssl
import threading
import time

HOST = "127.0.0.1"
PATH = "/api/v2/logs"
BEHAVIOURS = ("answers", "drips headers", "never answers", "stalls mid-body", "drips the body", "answers 200 MB")
_ANSWER = b'HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{"ok": true}'
_CHUNK = b"\0" * (1 << 20)


class IntakeStand:
    def __init__(
        self,
        behaviour: str = "answers",
        *,
        tls_context: ssl.SSLContext | None = None,
        interval: float = 0.5,
        drip_bytes: int | None = None,
        body_bytes: int = 200 * 10**6,
        lasts: float = 60.0,
    ) -> None:
        if behaviour not in BEHAVIOURS:
            raise ValueError(f"unknown behaviour {behaviour!r}; one of {', '.join(BEHAVIOURS)}")
        self.behaviour = behaviour
        self.interval = interval
        self.drip_bytes = drip_bytes
        self.body_bytes = body_bytes
        self.lasts = lasts
        self.requests: list[bytes] = []
        self._tls_context = tls_context
        self.closing = threading.Event()
        self._lock = threading.Lock()
        self._handlers: list[threading.Thread] = []
        self._listener = socket.create_server((HOST, 0))
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.url = f"{'https' if tls_context else 'http'}://{HOST}:{self.port}{PATH}"
        self._acceptor = threading.Thread(target=self._accept, name="intake-stand", daemon=True)
        self._acceptor.start()

    def __enter__(self) -> IntakeStand:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.closing.set()
        self._acceptor.join(timeout=10)
        self._listener.close()
        for handler in list(self._handlers):
            handler.join(timeout=10)

    def wait_for(self, count: int, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return len(self.requests) >= count

    def _accept(self) -> None:
        while not self.closing.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            handler = threading.Thread(target=self._serve, args=(connection,), name="intake-stand-client", daemon=True)
            with self._lock:
                self._handlers = [h for h in self._handlers if h.is_alive()] + [handler]
            handler.start()

    def _serve(self, connection: socket.socket) -> None:
        try:
            connection.settimeout(0.05)
            if self._tls_context is not None:
                connection.settimeout(10)
                connection = self._tls_context.wrap_socket(connection, server_side=True)
                connection.settimeout(0.05)
            raw = self._read_request(connection, time.monotonic() + self.lasts)
            if raw is None:
                return
            with self._lock:
                self.requests.append(raw)
            _Answer(self, connection, time.monotonic() + self.lasts).give()
        except (OSError, ssl.SSLError):
            pass  # the client went away: that is how most of these end
        finally:
            connection.close()

    def receive(self, connection: socket.socket, ends_at: float) -> bytes | None:
        """Some bytes; b"" once the client has closed; None when the stand closes or the time is up first."""
        while not self.closing.is_set() and time.monotonic() < ends_at:
            try:
                return connection.recv(65536)
            except TimeoutError:
                continue
        return None

    def _read_request(self, connection: socket.socket, ends_at: float) -> bytes | None:
        raw = b""
        while b"\r\n\r\n" not in raw:
            data = self.receive(connection, ends_at)
            if not data:
                return None
            raw += data
        head, _, body = raw.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            data = self.receive(connection, ends_at)
            if not data:
                return None
            raw += data
            body += data
        return raw


class _Answer:
    """What the stand sends back on one connection, until `ends_at` at the latest."""

    def __init__(self, stand: IntakeStand, connection: socket.socket, ends_at: float) -> None:
        self.stand = stand
        self.connection = connection
        self.ends_at = ends_at

    def over(self) -> bool:
        return self.stand.closing.is_set() or time.monotonic() >= self.ends_at

    def send(self, data: bytes) -> None:
        self.connection.settimeout(10)
        self.connection.sendall(data)
        self.connection.settimeout(0.05)

    def drip(self, data: bytes) -> int:
        """Sends `data` one byte every `interval` while time is left; how many bytes went."""
        sent = 0
        for byte in data:
            if self.stand.closing.wait(self.stand.interval) or self.over():
                break
            self.send(bytes([byte]))
            sent += 1
        return sent

    def wait_for_close(self) -> None:
        while self.stand.receive(self.connection, self.ends_at):
            pass

    def give(self) -> None:
        behaviour, drip_bytes = self.stand.behaviour, self.stand.drip_bytes
        if behaviour == "answers":
            self.send(_ANSWER)
        elif behaviour == "drips headers" and drip_bytes is not None:
            sent = self.drip(_ANSWER[:drip_bytes])
            self.send(_ANSWER[sent:])
        elif behaviour == "drips headers":
            self.drip(b"HTTP/1.1 202 Accepted\r\nX-Drip: ")
            while not self.over():
                self.drip(b"a")
        elif behaviour == "never answers":
            self.wait_for_close()
        elif behaviour == "stalls mid-body":
            self.send(b"HTTP/1.1 202 Accepted\r\nContent-Length: 1000\r\n\r\n" + b"x" * 500)
            self.wait_for_close()
        elif behaviour == "drips the body":
            self.send(b"HTTP/1.1 202 Accepted\r\nContent-Length: 1000000000\r\n\r\n")
            while not self.over():
                self.drip(b"x")
        else:
            self.send(f"HTTP/1.1 202 Accepted\r\nContent-Length: {self.stand.body_bytes}\r\n\r\n".encode())
            self.connection.settimeout(10)
            left = self.stand.body_bytes
            while left > 0 and not self.over():
                piece = _CHUNK[: min(left, len(_CHUNK))]
                self.connection.sendall(piece)
                left -= len(piece)
