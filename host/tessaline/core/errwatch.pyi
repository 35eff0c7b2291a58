"""Error tracking through structured logs.

Errors and warnings become structured log entries, sent in batches
straight to the Datadog HTTP logs intake with a public client token;
no agent required.
"""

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

def init() -> None:
    """Initialize error tracking with the Datadog logs intake.

    Resolves the environment from settings, reads the extension version,
    and starts a periodic flush timer.
    """

def shutdown() -> None:
    """Shut down error tracking with the Datadog logs intake, flushing remaining events."""

def track_error(error: Exception | str, context: dict[str, Any] | None = None) -> None:
    """Track an error with the Datadog logs intake.

    Args:
        error: The exception or error message string.
        context: Additional context key-value pairs.
    """

def track_warning(message: str, context: dict[str, Any] | None = None) -> None:
    """Track a warning with the Datadog logs intake.

    Args:
        message: Warning message.
        context: Additional context key-value pairs.
    """

def _resolve_environment() -> str:
    """Resolve environment name from the API host setting."""

def _normalize_error(error: Exception | str) -> dict[str, str]:
    """Normalize an error into a dict with kind, message, and stack."""

def _now_ms() -> int:
    """Return current time in milliseconds."""

def _enqueue(entry: dict[str, Any]) -> None:
    """Add a log entry to the buffer, flushing if full."""

def _flush() -> None:
    """Send all buffered log entries to the Datadog logs intake."""

def _start_periodic_flush() -> None:
    """Start a repeating timer that flushes the buffer periodically."""

def _stop_periodic_flush() -> None:
    """Stop the periodic flush timer."""
