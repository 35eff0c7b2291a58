"""Environment naming from the API host, and the token / intake override read by init."""

from __future__ import annotations

import pytest

OTHER_TOKEN = "pub" + "0123456789abcdef" * 2


def api(host):
    return {"api": {"host": host}}


@pytest.mark.parametrize(
    ("settings_value", "expected"),
    [
        ({}, "production"),
        ({"api": {}}, "production"),
        ({"pdk_name": "generic", "api": {"port": 1}}, "production"),
        (api("https://api.tessaline.app"), "production"),
        (api("https://tessaline.app"), "production"),
        (api("http://api.tessaline.app"), "production"),
        (api("https://dev.tessaline.app"), "development"),
        (api("https://api.dev.tessaline.app"), "development"),
        (api("https://API.DEV.TESSALINE.APP"), "development"),
        (api("https://api.dev.tessaline.app:8443"), "development"),
        (api("https://api.dev.tessaline.app/v1/simulations?x=1"), "development"),
        (api("https://someone:secret@api.dev.tessaline.app"), "development"),
        (api("https://demo.tessaline.app"), "staging"),
        (api("https://trial.tessaline.app"), "trial"),
        # Bare host names have no network location, so no host name.
        (api("api.tessaline.app"), "unknown"),
        (api("tessaline.app"), "unknown"),
        # Only exact host names count.
        (api("https://eu.tessaline.app"), "unknown"),
        (api("https://x.api.tessaline.app"), "unknown"),
        (api("https://tessaline.app.example.com"), "unknown"),
        (api("https://notessaline.app"), "unknown"),
        (api("https://127.0.0.1"), "unknown"),
        (api(""), "unknown"),
        # Wrong shapes and types end in the guard.
        (api(None), "unknown"),
        (api(42), "unknown"),
        (api(b"https://api.tessaline.app"), "unknown"),
        ({"api": "https://api.tessaline.app"}, "unknown"),
        ({"api": None}, "unknown"),
        (None, "unknown"),
        ([("api", {"host": "https://api.tessaline.app"})], "unknown"),
        (api("https://[::1"), "unknown"),
    ],
)
def test_resolve_environment(ew, settings, settings_value, expected):
    settings(settings_value)
    assert ew._resolve_environment() == expected


def test_resolve_environment_reads_the_host_settings_each_call(ew, monkeypatch):
    monkeypatch.setenv("TESSALINE_API_HOST", "https://trial.tessaline.app")
    assert ew._resolve_environment() == "trial"
    monkeypatch.setenv("TESSALINE_API_HOST", "https://demo.tessaline.app")
    assert ew._resolve_environment() == "staging"
    monkeypatch.delenv("TESSALINE_API_HOST")
    assert ew._resolve_environment() == "production"


def test_resolve_environment_swallows_exceptions_only(ew, settings):
    settings(raises=RuntimeError("settings store is down"))
    assert ew._resolve_environment() == "unknown"
    settings(raises=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        ew._resolve_environment()
    settings(raises=SystemExit(3))
    with pytest.raises(SystemExit):
        ew._resolve_environment()


def test_init_applies_a_usable_token_and_intake_override(ew, settings):
    url = "https://127.0.0.1:9/api/v2/logs"
    settings({"errwatch": {"client_token": OTHER_TOKEN, "intake_url": url}})
    ew.init()
    assert ew.CLIENT_TOKEN == OTHER_TOKEN
    assert ew.INTAKE_URL == url
    assert ew._enabled is True
    assert ew._env == "production"


def test_init_reads_the_override_from_the_environment(ew, monkeypatch):
    monkeypatch.setenv("TESSALINE_ERRWATCH_CLIENT_TOKEN", OTHER_TOKEN)
    monkeypatch.setenv("TESSALINE_ERRWATCH_INTAKE_URL", "https://127.0.0.1:9/api/v2/logs")
    monkeypatch.setenv("TESSALINE_API_HOST", "https://api.dev.tessaline.app")
    ew.init()
    assert ew.CLIENT_TOKEN == OTHER_TOKEN
    assert ew.INTAKE_URL == "https://127.0.0.1:9/api/v2/logs"
    assert ew._env == "development"


@pytest.mark.parametrize(
    "settings_value",
    [
        {},
        {"errwatch": None},
        {"errwatch": "pubdeadbeef"},
        {"errwatch": ["client_token", OTHER_TOKEN]},
        {"errwatch": {}},
        {"errwatch": {"client_token": 42}},
        {"errwatch": {"client_token": None}},
        {"errwatch": {"client_token": b"pub0123456789abcdef0123456789abcdef"}},
        {"errwatch": {"intake_url": "http://127.0.0.1:9/api/v2/logs"}},
        {"errwatch": {"intake_url": "ftp://127.0.0.1/api/v2/logs"}},
        {"errwatch": {"intake_url": "127.0.0.1:9/api/v2/logs"}},
        {"errwatch": {"intake_url": 42}},
        {"errwatch": {"intake_url": None}},
        None,
        42,
    ],
)
def test_init_ignores_an_unusable_override(ew, settings, settings_value):
    token, url = ew.CLIENT_TOKEN, ew.INTAKE_URL
    settings(settings_value)
    assert ew.init() is None
    assert ew.CLIENT_TOKEN == token
    assert ew.INTAKE_URL == url
    assert ew._enabled is True
    assert ew._flush_timer is not None


def test_init_goes_on_when_the_settings_fail(ew, settings, capfd):
    token, url = ew.CLIENT_TOKEN, ew.INTAKE_URL
    settings(raises=RuntimeError("no settings"))
    ew.init()
    assert (ew._enabled, ew._env, ew.CLIENT_TOKEN, ew.INTAKE_URL) == (True, "unknown", token, url)
    assert capfd.readouterr() == ("", "")
