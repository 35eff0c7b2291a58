"""Shared fixtures for the error-tracking client tests.

Every test runs against the installed native module with its state saved
before and restored after, and with the intake URL pointing at 127.0.0.1:
a port nobody listens on, unless the test asks for a local intake.
"""

from __future__ import annotations

import importlib
import ssl
from types import SimpleNamespace

import pytest

from tests.support import intake_stand
from tests.support.intake import (
    INTAKE_PATH,
    MODULE_NAME,
    TICK_QUALNAME,
    Intake,
    dead_port,
    make_entries,
    tick_timers,
    wait_until,
)
from tests.support.suite import ERRWATCH_STATE_NAMES

# Names whose values a test may rebind; all are put back afterwards.
_SAVED_NAMES = (
    *ERRWATCH_STATE_NAMES,
    "httpx",
    "socket",
    "platform",
    "sys",
    "threading",
    "traceback",
    "init",
    "shutdown",
    "track_error",
    "track_warning",
    "_resolve_environment",
    "_normalize_error",
    "_now_ms",
    "_enqueue",
    "_flush",
    "_start_periodic_flush",
    "_stop_periodic_flush",
)

_ENV_VARS = (
    "TESSALINE_API_HOST",
    "TESSALINE_ERRWATCH_CLIENT_TOKEN",
    "TESSALINE_ERRWATCH_INTAKE_URL",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)


@pytest.fixture(autouse=True)
def on_both_twins(twin):
    """Every test of the client runs on the fast and on the plain twin (tests/conftest.py, `twin`)."""
    return twin


@pytest.fixture(scope="session")
def tools():
    """The helpers of tests/support/intake.py, as one fixture."""
    return SimpleNamespace(
        wait_until=wait_until,
        tick_timers=tick_timers,
        make_entries=make_entries,
        dead_port=dead_port,
        tick_qualname=TICK_QUALNAME,
    )


@pytest.fixture(scope="session")
def ew():
    """The native module under test."""
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(autouse=True)
def errwatch_state(request, monkeypatch):
    """Save the client's module state, keep it off the network, restore it after."""
    for name in _ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    if "ew" not in request.fixturenames:
        yield None
        return
    module = request.getfixturevalue("ew")
    saved = {name: getattr(module, name) for name in _SAVED_NAMES if hasattr(module, name)}
    saved_entries = list(module._buffer)
    module.INTAKE_URL = f"http://127.0.0.1:{dead_port()}{INTAKE_PATH}"
    try:
        yield module
    finally:
        module._enabled = False
        # A tick may be running and re-arm once; cancel until the chain is gone.
        for _ in range(50):
            timers = tick_timers()
            if not timers:
                break
            for timer in timers:
                timer.cancel()
            for timer in timers:
                timer.join(timeout=6.0)
        for name, value in saved.items():
            setattr(module, name, value)
        module._flush_timer = saved.get("_flush_timer")
        module._buffer[:] = saved_entries


@pytest.fixture
def intake(errwatch_state, ew):
    """A plain-HTTP intake on 127.0.0.1; the client's INTAKE_URL points at it."""
    server = Intake()
    ew.INTAKE_URL = server.url
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def tls_ca():
    trustme = pytest.importorskip("trustme")
    return trustme.CA()


@pytest.fixture
def server_tls(tls_ca, tmp_path, monkeypatch):
    """A server TLS context for 127.0.0.1 with a certificate from a throwaway CA, which clients trust.

    httpx builds its TLS context when a client is created and honours
    SSL_CERT_FILE, so pointing that at the CA makes verification succeed.
    """
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1").configure_cert(server_context)
    ca_file = tmp_path / "intake-ca.pem"
    tls_ca.cert_pem.write_to_path(str(ca_file))
    monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return SimpleNamespace(context=server_context, ca_file=str(ca_file))


@pytest.fixture
def https_intake(errwatch_state, ew, server_tls):
    """An HTTPS intake on 127.0.0.1 that the client trusts."""
    server = Intake(tls_context=server_tls.context)
    server.ca_file = server_tls.ca_file
    ew.INTAKE_URL = server.url
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def stand(errwatch_state, ew, request):
    """stand(behaviour, tls=False, **options): a raw intake (tools/intake_stand.py) the client points at."""
    made = []

    def make(behaviour="answers", *, tls=False, **options):
        context = request.getfixturevalue("server_tls").context if tls else None
        server = intake_stand.IntakeStand(behaviour, tls_context=context, **options)
        made.append(server)
        ew.INTAKE_URL = server.url
        return server

    yield make
    for server in made:
        server.close()


@pytest.fixture
def settings(monkeypatch):
    """Replace the host's settings with a given object (or a raising callable)."""
    import tessaline.settings as host_settings

    def use(value=None, *, raises=None):
        def get_settings():
            if raises is not None:
                raise raises
            return value

        monkeypatch.setattr(host_settings, "get_settings", get_settings)

    return use
