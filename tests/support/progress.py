"""Progress that a log can follow.

A terminal shows each dot as its test ends, but a CI log shows whole lines,
and a file of slow tests (or, with pytest-xdist, the dots of two workers) can
keep one line open for minutes. So a line of dots ends, with its percentage,
after the first test that ends LINE_S or more after the line began, and the
output is flushed after each test, so a pipe gets it at once.

A single test can run longer than that. A watcher process, told when tests
start and end and when a line ends, writes a line naming the longest-running
test whenever BEAT_S pass without one: a separate process, so the suite's own
process keeps no extra thread (tests that fork wait until it runs no thread
but the ones it started with). Its lines go straight to the terminal or log,
past pytest's output capture. No stretch is silent for much more than BEAT_S.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import time

import pytest

LINE_S = 10.0
BEAT_S = 20.0

# Reads "start NODEID", "end NODEID" and "line" (a line of output ended);
# ends with its input.
WATCHER = r"""
import os, select, sys, time

beat = float(sys.argv[1])
running = {}  # node ID: when it started
last_line = time.monotonic()
interrupting = True  # the next line it writes ends a line of dots first
pending = b""
while True:
    wait = max(0.0, last_line + beat - time.monotonic()) if running else None
    # The pipe itself, not sys.stdin: a buffered reader may hold lines that
    # select() does not see.
    if select.select([0], [], [], wait)[0]:
        received = os.read(0, 65536)
        if not received:
            break
        *lines, pending = (pending + received).split(b"\n")
        for line in lines:
            event, _, node = line.decode().partition(" ")
            if event == "start":
                running[node] = time.monotonic()
            elif event == "end":
                running.pop(node, None)
            else:
                last_line, interrupting = time.monotonic(), True
        continue
    node, started = min(running.items(), key=lambda item: item[1])
    last_line = time.monotonic()
    opening = "\n" if interrupting else ""
    os.write(1, f"{opening}    ... {node} still running after {last_line - started:.0f} s\n".encode())
    interrupting = False
"""


class ProgressLines:
    def __init__(self, reporter) -> None:
        self.reporter = reporter
        self.width = 0
        self.fspath = None
        self.opened: float | None = None  # when the current line began, as far as seen
        self.watcher: subprocess.Popen[bytes] | None = None

    @classmethod
    def register(cls, config: pytest.Config) -> None:
        """Follow the terminal reporter's dots, where it prints dots and shows progress.

        Call at session start: output capture is off then, so the watcher
        gets the real standard output."""
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        if (
            os.environ.get("PYTEST_XDIST_WORKER")  # a worker's reports are printed by the controller
            or reporter is None
            or config.get_verbosity() > 0
            or not getattr(reporter, "_show_progress_info", False)
            or not hasattr(reporter, "_write_progress_information_filling_space")
        ):
            return
        lines = cls(reporter)
        config.pluginmanager.register(lines, "tessaline-progress-lines")
        if os.name != "posix":  # the watcher waits on a pipe with select()
            return
        reporter.flush()
        environment = dict(os.environ)
        if "ASAN_OPTIONS" in environment:  # its exit is not under test
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        output = os.dup(1)
        try:
            lines.watcher = subprocess.Popen(
                [sys.executable, "-c", WATCHER, str(BEAT_S)], stdin=subprocess.PIPE, stdout=output, env=environment
            )
        finally:
            os.close(output)

    def _tell(self, event: str, nodeid: str = "") -> None:
        if self.watcher is None:
            return
        try:
            self.watcher.stdin.write(f"{event} {nodeid}\n".encode())
            self.watcher.stdin.flush()
        except OSError:  # the watcher is gone: the suite goes on without it
            self.watcher = None

    def _follow(self, now: float) -> int:
        """The width of the reporter's line; notes when the reporter began a
        line since the last look (a new file's name, or the edge reached)."""
        reporter = self.reporter
        width = reporter._tw.width_of_current_line
        if self.opened is None or width < self.width or reporter.currentfspath != self.fspath:
            self.opened = now
            self._tell("line")
        self.width, self.fspath = width, reporter.currentfspath
        return width

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logstart(self, nodeid: str) -> None:
        self.reporter.flush()
        self._follow(time.monotonic())
        self._tell("start", nodeid)

    # After a test's last report: a line never ends between a test's start
    # and its letter.
    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logfinish(self, nodeid: str) -> None:
        self._tell("end", nodeid)
        reporter = self.reporter
        now = time.monotonic()
        width = self._follow(now)
        # The last test's line ends with the final percentage anyway.
        if width and now - self.opened >= LINE_S and not getattr(reporter, "_is_last_item", True):
            reporter._write_progress_information_filling_space()
            if reporter.showfspath:
                # The next test starts a line of its own, under its file's name.
                reporter.currentfspath = None
            else:
                reporter.write("\n")
            self.width, self.fspath, self.opened = 0, reporter.currentfspath, now
            self._tell("line")
        reporter.flush()

    def pytest_sessionfinish(self) -> None:
        if self.watcher is not None:
            with contextlib.suppress(OSError):
                self.watcher.stdin.close()
            self.watcher.wait()
