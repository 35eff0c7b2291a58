"""The threads of this process, waited for before a fork."""

from __future__ import annotations

import os
import time
from pathlib import Path

_TASKS = Path("/proc/self/task")
# The threads already running when the suite starts run as long as it: one,
# or two in a pytest-xdist worker, whose channel reader blocks in a read and
# holds nothing a forked child needs.
SESSION_THREADS = len(os.listdir(_TASKS)) if _TASKS.is_dir() else 1


def settle_threads(timeout: float = 5.0) -> None:
    """Wait, a few seconds at most, until this process runs only the threads
    it started the suite with: call before a fork.

    A thread that join() has returned for can still be ending in the OS, and a
    child forked meanwhile may inherit a lock that thread held (the sanitizer
    runtime's allocator takes some as a thread ends) and hang. Where the OS
    does not list a process's threads, nothing is waited for.
    """
    if not _TASKS.is_dir():
        return
    deadline = time.monotonic() + timeout
    while len(os.listdir(_TASKS)) > SESSION_THREADS and time.monotonic() < deadline:
        time.sleep(0.005)
