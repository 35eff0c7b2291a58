"""Progress that a log can follow: a line of progress dots ends, with its
percentage, after the first test that ends LINE_S or more after the line began.

A terminal shows each dot as its test ends, but a CI log shows whole lines,
and a file of slow tests (or, with pytest-xdist, the dots of two workers) can
keep one line open for minutes. The output is also flushed after each test,
so a pipe gets it at once, whatever the interpreter's buffering. A line then
waits at most LINE_S plus the longest single test.
"""

from __future__ import annotations

import time

import pytest

LINE_S = 10.0


class ProgressLines:
    def __init__(self, reporter) -> None:
        self.reporter = reporter
        self.width = 0
        self.fspath = None
        self.opened: float | None = None  # when the current line began, as far as seen

    @classmethod
    def register(cls, config: pytest.Config) -> None:
        """Follow the terminal reporter's dots, where it prints dots and shows progress."""
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        if (
            reporter is None
            or config.get_verbosity() > 0
            or not getattr(reporter, "_show_progress_info", False)
            or not hasattr(reporter, "_write_progress_information_filling_space")
        ):
            return
        config.pluginmanager.register(cls(reporter), "tessaline-progress-lines")

    # After a test's last report: a line never ends between a test's start
    # and its letter.
    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logfinish(self) -> None:
        reporter = self.reporter
        width = reporter._tw.width_of_current_line
        now = time.monotonic()
        if self.opened is None or width < self.width or reporter.currentfspath != self.fspath:
            self.opened = now  # the reporter began a line since the last test
        # The last test's line ends with the final percentage anyway.
        if width and now - self.opened >= LINE_S and not getattr(reporter, "_is_last_item", True):
            reporter._write_progress_information_filling_space()
            if reporter.showfspath:
                # The next test starts a line of its own, under its file's name.
                reporter.currentfspath = None
            else:
                reporter.write("\n")
            width, self.opened = 0, now
        self.width, self.fspath = width, reporter.currentfspath
        reporter.flush()
