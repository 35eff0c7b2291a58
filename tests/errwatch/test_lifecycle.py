"""init, shutdown and the chain of one-shot flush timers."""

from __future__ import annotations

import sys
import threading

import pytest
import tessaline


def test_init_starts_tracking_and_arms_a_daemon_timer(ew, settings, tools, monkeypatch):
    class Version:
        pass

    version = Version()
    monkeypatch.setattr(tessaline, "__version__", version)
    settings({"api": {"host": "https://demo.tessaline.app"}})
    assert ew.init() is None
    assert ew._enabled is True
    assert ew._version is version
    assert ew._env == "staging"
    timer = ew._flush_timer
    assert isinstance(timer, threading.Timer)
    assert timer.daemon and timer.is_alive()
    assert timer.interval == 10 and type(timer.interval) is int
    tick = timer.function
    assert tick.__name__ == "_tick"
    assert tick.__qualname__ == tools.tick_qualname
    assert tick.__module__ == "tessaline.core.errwatch"
    assert tick.__doc__ is None
    assert tick.__annotations__ == {"return": "None"}
    assert timer.args in ((), []) and timer.kwargs in ({}, None)

    assert ew.shutdown() is None
    assert ew._enabled is False
    assert ew._flush_timer is None
    timer.join(timeout=5.0)
    assert not timer.is_alive()
    assert timer.finished.is_set()
    assert ew._stop_periodic_flush() is None  # nothing armed: nothing to do
    assert ew._flush_timer is None


def test_shutdown_before_the_first_tick_sends_one_batch(ew, intake, tools):
    entries = tools.make_entries(120)
    ew.init()
    ew._buffer.extend(entries)
    timer = ew._flush_timer
    ew.shutdown()
    assert intake.batches() == [entries[:50]]
    assert ew._buffer == entries[50:]
    assert ew._flush_timer is None
    timer.join(timeout=5.0)
    assert not timer.is_alive()


def test_shutdown_while_idle_only_flushes(ew, intake, tools):
    ew.shutdown()
    assert intake.requests == []
    assert (ew._enabled, ew._flush_timer) == (False, None)
    entries = tools.make_entries(120)
    ew._buffer.extend(entries)
    ew.shutdown()
    assert intake.batches() == [entries[:50]]
    assert ew._buffer == entries[50:]
    assert tools.tick_timers() == []


def test_the_chain_flushes_and_rearms_with_a_fresh_timer_each_tick(ew, intake, tools):
    ew.FLUSH_INTERVAL_S = 0.05
    ew.init()
    seen_timers, seen_ticks = [], []

    def new_timer_seen():
        timer = ew._flush_timer
        if timer is not None and all(timer is not t for t in seen_timers):
            seen_timers.append(timer)
            seen_ticks.append(timer.function)
        return len(seen_timers) >= 4

    assert tools.wait_until(new_timer_seen, timeout=10.0, interval=0.005)
    assert len({id(f) for f in seen_ticks}) == len(seen_ticks)
    assert all(t.daemon for t in seen_timers)
    assert intake.requests == []  # ticks over an empty buffer send nothing

    entries = tools.make_entries(3)
    for entry in entries:
        ew._enqueue(entry)
    assert intake.wait_for(1)
    assert intake.batches() == [entries]

    ew.shutdown()
    assert tools.wait_until(lambda: not tools.tick_timers(), timeout=10.0)


def test_a_tick_flushes_always_and_rearms_only_while_enabled(ew, intake, tools):
    ew.init()
    tick = ew._flush_timer.function
    ew.shutdown()

    ew._buffer.extend(tools.make_entries(2))
    assert tick() is None
    assert intake.batches() == [tools.make_entries(2)]
    assert ew._flush_timer is None
    assert tools.tick_timers() == []

    ew._enabled = True
    tick()
    rearmed = ew._flush_timer
    assert isinstance(rearmed, threading.Timer) and rearmed.is_alive()
    assert rearmed.function is not tick
    assert rearmed.function.__qualname__ == tools.tick_qualname
    assert len(intake.requests) == 1  # the buffer was empty


def test_init_twice_then_shutdown_leaves_no_timer_behind(ew, intake, tools):
    ew.FLUSH_INTERVAL_S = 0.5
    ew.init()
    first = ew._flush_timer
    ew.init()
    assert ew._flush_timer is not first
    ew.shutdown()
    # The orphaned chain still fires once and flushes what it finds.
    ew._buffer.append({"n": "late"})
    assert intake.wait_for(1)
    assert intake.batches() == [[{"n": "late"}]]
    first.join(timeout=10.0)
    assert tools.wait_until(lambda: not tools.tick_timers(), timeout=10.0)
    assert ew._flush_timer is None or not ew._flush_timer.is_alive()
    assert ew._enabled is False


def test_init_without_a_package_version(ew, monkeypatch, tools):
    monkeypatch.delattr(tessaline, "__version__")
    monkeypatch.delitem(sys.modules, "tessaline.__version__", raising=False)
    with pytest.raises(ImportError, match=r"cannot import name '?__version__'?"):
        ew.init()
    assert (ew._enabled, ew._version, ew._env, ew._flush_timer) == (False, "", "unknown", None)
    assert tools.tick_timers() == []


def test_init_lets_an_environment_failure_through(ew, monkeypatch, tools):
    def broken():
        raise KeyboardInterrupt

    monkeypatch.setattr(ew, "_resolve_environment", broken)
    with pytest.raises(KeyboardInterrupt):
        ew.init()
    assert ew._version is tessaline.__version__
    assert (ew._enabled, ew._env, ew._flush_timer) == (False, "unknown", None)
    assert tools.tick_timers() == []


def test_init_again_after_shutdown_resumes_tracking(ew, intake, monkeypatch):
    ew.init()
    ew.shutdown()
    monkeypatch.setattr(tessaline, "__version__", "2.0.0")
    monkeypatch.setenv("TESSALINE_API_HOST", "https://trial.tessaline.app")
    ew.init()
    assert (ew._enabled, ew._version, ew._env) == (True, "2.0.0", "trial")
    ew.track_warning("resumed")
    ew.shutdown()
    [[entry]] = intake.batches()
    assert entry["ddtags"] == "env:trial,version:2.0.0"


@pytest.mark.parametrize("sender", ["tick", "full buffer"])
def test_shutdown_waits_for_a_batch_already_on_its_way(ew, intake, tools, sender):
    # Another thread's flush has taken its batch and waits for the answer
    # when shutdown() starts: shutdown() sends its own batch, and that flush
    # is over before shutdown() returns.
    flush = ew._flush
    finished = []

    def recorded_flush():
        flush()
        finished.append(threading.get_ident())

    ew._flush = recorded_flush
    intake.delay = 0.5
    entries = tools.make_entries(60)
    ew.init()
    ew._buffer.extend(entries[:49])
    if sender == "tick":
        ew._buffer.append(entries[49])
        tick = ew._flush_timer.function  # the armed timer's body, run now on a thread of its own
        ew._stop_periodic_flush()
        flusher = threading.Thread(target=tick)
    else:
        flusher = threading.Thread(target=ew._enqueue, args=(entries[49],))
    flusher.start()
    assert tools.wait_until(lambda: len(intake.requests) >= 1)
    intake.delay = 0  # shutdown's own batch is answered at once
    ew._buffer.extend(entries[50:])
    ew.shutdown()
    assert sorted(finished) == sorted([flusher.ident, threading.get_ident()])
    assert intake.batches() == [entries[:50], entries[50:]]
    flusher.join(timeout=5.0)
