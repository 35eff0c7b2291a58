"""Error tracking through structured logs."""

import platform as platform
import socket as socket
import sys as sys
import threading as threading
import traceback as traceback
from typing import Any as Any
from typing import Final

import httpx as httpx

# The host settings may rebind these two at init.
CLIENT_TOKEN: str
INTAKE_URL: str
SERVICE: Final[str]
SOURCE: Final[str]
FLUSH_INTERVAL_S: Final[int]
MAX_BUFFER_SIZE: Final[int]
MAX_PAYLOAD_ITEMS: Final[int]

_enabled: bool
_env: str
# The package's __version__ object as it is, once init has run.
_version: Any
_buffer: list[dict[str, Any]]
_buffer_lock: threading.Lock
_flush_timer: threading.Timer | None

def init() -> None: ...
def shutdown() -> None: ...
def track_error(error: Exception | str, context: dict[str, Any] | None = None) -> None: ...
def track_warning(message: str, context: dict[str, Any] | None = None) -> None: ...
def _resolve_environment() -> str: ...
def _normalize_error(error: Exception | str) -> dict[str, str]: ...
def _now_ms() -> int: ...
def _enqueue(entry: dict[str, Any]) -> None: ...
def _flush() -> None: ...
def _start_periodic_flush() -> None: ...
def _stop_periodic_flush() -> None: ...
