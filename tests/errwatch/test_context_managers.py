"""The buffer lock and the HTTP client are entered the way a `with` statement enters them.

Each case runs the native code and a plain `with` block on fresh objects of the
same class and compares what happened: the result or the exception (type,
message, context), and which methods ran with which arguments.
"""

from __future__ import annotations

import sys
import types

import httpx
import pytest

events: list[tuple] = []


def _record(name):
    def method(self, *args):
        events.append((name, *args, sys.exception()))
        return self

    method.__name__ = name
    return method


class Complete:
    __enter__ = _record("__enter__")

    def __exit__(self, *args):
        events.append(("__exit__", *args, sys.exception()))
        return False


class Suppressing(Complete):
    def __exit__(self, *args):
        events.append(("__exit__", *args))
        return 1


class RaisingOnExit(Complete):
    def __exit__(self, *args):
        events.append(("__exit__", *args))
        raise RuntimeError("exit failed")


class InstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: events.append(("__enter__",))
        self.__exit__ = lambda *args: events.append(("__exit__", *args))


class EnterOnType:
    __enter__ = _record("__enter__")

    def __init__(self):
        self.__exit__ = lambda *args: events.append(("__exit__", *args))


class ExitOnType:
    __exit__ = _record("__exit__")

    def __init__(self):
        self.__enter__ = lambda: events.append(("__enter__",))


class ByGetattr:
    def __getattr__(self, name):
        return lambda *args: events.append((name, *args))


class Meta(type):
    __enter__ = _record("meta __enter__")
    __exit__ = _record("meta __exit__")


class OnTheMetaclass(metaclass=Meta):
    pass


class ExitProperty:
    __enter__ = _record("__enter__")

    @property
    def __exit__(self):
        events.append(("__exit__ read",))
        raise LookupError("no exit today")


class ReadInOrder:
    """Both methods behind properties that say when the `with` statement reads them."""

    @property
    def __enter__(self):
        events.append(("__enter__ read",))
        return lambda: self

    @property
    def __exit__(self):
        events.append(("__exit__ read",))
        return lambda *args: events.append(("__exit__", *args))


class ExitReadWithoutEnter:
    """Whether __exit__ is read before the missing __enter__ is found depends on the version."""

    @property
    def __exit__(self):
        events.append(("__exit__ read",))
        return lambda *args: None


class Callables:
    """Attributes without __get__, a staticmethod and a classmethod."""

    class _Plain:
        def __call__(self, *args):
            events.append(("plain", *args))

    __enter__ = staticmethod(lambda: events.append(("static",)) or "entered")
    __exit__ = classmethod(lambda cls, *args: events.append(("class", cls, *args)))


class PlainEnter(Complete):
    __enter__ = Callables._Plain()


class Inherited(Complete, dict):
    pass


class ExitIsNone(Complete):
    __exit__ = None


MANAGERS = [
    Complete,
    Suppressing,
    RaisingOnExit,
    InstanceOnly,
    EnterOnType,
    ExitOnType,
    ByGetattr,
    OnTheMetaclass,
    ExitProperty,
    ReadInOrder,
    ExitReadWithoutEnter,
    Callables,
    PlainEnter,
    Inherited,
    ExitIsNone,
]


class Buffer(list):
    """A buffer whose append may fail, to send an error through __exit__."""

    fail = False

    def append(self, item):
        if self.fail:
            raise ValueError("append failed")
        super().append(item)


def _outcome(run):
    events.clear()
    try:
        result = run()
    except BaseException as error:  # noqa: BLE001 - every exception is compared
        context = error.__context__
        seen = ("raised", type(error), str(error), type(context), str(context))
    else:
        seen = ("returned", result)
    return seen, [tuple(_comparable(a) for a in event) for event in events]


def _comparable(argument):
    # Each run raises its own exceptions, through its own frames.
    if isinstance(argument, BaseException):
        return f"{type(argument).__name__}: {argument}"
    if isinstance(argument, types.TracebackType):
        return "<traceback>"
    return argument


def _plain_enqueue(lock, buffer, entry):
    with lock:
        buffer.append(entry)


@pytest.mark.parametrize("fail", [False, True], ids=["body-ok", "body-raises"])
@pytest.mark.parametrize("manager", MANAGERS, ids=lambda m: m.__name__)
def test_buffer_lock_is_entered_like_a_with_statement(ew, manager, fail):
    ew.MAX_BUFFER_SIZE = 1000
    plain_buffer, native_buffer = Buffer(), Buffer()
    plain_buffer.fail = native_buffer.fail = fail
    plain = _outcome(lambda: _plain_enqueue(manager(), plain_buffer, {"n": 1}))
    ew._buffer = native_buffer
    ew._buffer_lock = manager()
    native = _outcome(lambda: ew._enqueue({"n": 1}))
    assert native == plain
    assert native_buffer == plain_buffer


@pytest.mark.parametrize("manager", [EnterOnType, InstanceOnly, ExitProperty], ids=lambda m: m.__name__)
def test_flush_refuses_such_a_lock_before_taking_a_batch(ew, manager):
    ew._buffer = Buffer([{"n": 1}])
    ew._buffer_lock = manager()
    plain = _outcome(lambda: _plain_enqueue(manager(), Buffer(), None))
    assert _outcome(ew._flush) == plain
    assert plain[0][0] == "raised"
    assert ew._buffer == [{"n": 1}]


class _ClientWithoutExit:
    """A real httpx client behind a class that has __enter__ but no __exit__."""

    made: list[httpx.Client] = []

    def __init__(self, timeout):
        self._client = httpx.Client(timeout=timeout)
        self.made.append(self._client)

    def __enter__(self):
        events.append(("__enter__",))
        return self._client.__enter__()


class _ClientWithInstanceExit(_ClientWithoutExit):
    def __init__(self, timeout):
        super().__init__(timeout)
        self.__exit__ = self._client.__exit__


@pytest.mark.parametrize(
    "client_class", [_ClientWithoutExit, _ClientWithInstanceExit], ids=["no-exit", "instance-exit"]
)
def test_a_client_without_exit_on_its_type_sends_nothing(ew, intake, client_class):
    stand_in = types.SimpleNamespace()
    stand_in.Client = client_class
    try:
        events.clear()
        with pytest.raises(TypeError) as plain:
            with stand_in.Client(timeout=5.0) as client:
                client.post(intake.url, json=[{"n": 0}])
        assert events == []

        ew.httpx = stand_in
        ew._buffer[:] = [{"n": 1}]
        assert ew._flush() is None  # the failed delivery is dropped, as any other
        assert events == []
        assert ew._buffer == []
        assert "(missed __exit__ method)" in str(plain.value)
        # The intake stays reachable: a real client delivers the next batch.
        ew.httpx = httpx
        ew._buffer[:] = [{"n": 2}]
        ew._flush()
        assert intake.batches() == [[{"n": 2}]]
    finally:
        for client in client_class.made:
            client.close()
        client_class.made.clear()


def test_a_class_changed_after_use_is_looked_up_afresh(ew):
    class Base:
        __enter__ = _record("__enter__")
        __exit__ = _record("__exit__")

    class Lock(Base):
        pass

    ew.MAX_BUFFER_SIZE = 1000
    ew._buffer = Buffer()
    ew._buffer_lock = Lock()
    steps = [
        lambda: None,
        lambda: delattr(Base, "__exit__"),
        lambda: setattr(Base, "__exit__", _record("new __exit__")),
    ]
    for change in steps:
        change()
        plain = _outcome(lambda: _plain_enqueue(Lock(), Buffer(), {"n": 1}))
        assert _outcome(lambda: ew._enqueue({"n": 1})) == plain
    assert plain[1][-1][0] == "new __exit__"
