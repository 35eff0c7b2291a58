"""Environment naming from the API host, and the token / intake override read by init."""

from __future__ import annotations

import warnings

import pytest

OTHER_TOKEN = "pub" + "0123456789abcdef" * 2


class Text(str):
    """A str subclass: refused wherever a value must be exactly str."""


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
        (api(Text("https://api.dev.tessaline.app")), "unknown"),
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
        {"errwatch": {"client_token": None}},
        {"errwatch": {"intake_url": None}},
        None,
        42,
    ],
)
def test_init_ignores_unset_or_unreadable_overrides_quietly(ew, settings, settings_value):
    token, url = ew.CLIENT_TOKEN, ew.INTAKE_URL
    settings(settings_value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ew.init() is None
    assert ew.CLIENT_TOKEN == token
    assert ew.INTAKE_URL == url
    assert ew._enabled is True
    assert ew._flush_timer is not None


SECRET = "pubTopSecret0123456789"
TOKEN_SETTING = "TESSALINE_ERRWATCH_CLIENT_TOKEN"
URL_SETTING = "TESSALINE_ERRWATCH_INTAKE_URL"

# (settings, the variable named, the reason's words, texts that must not show)
REFUSED = [
    ({"client_token": 42}, TOKEN_SETTING, "must be a str, not int", ["42"]),
    ({"client_token": SECRET.encode()}, TOKEN_SETTING, "must be a str, not bytes", [SECRET]),
    ({"client_token": Text(SECRET)}, TOKEN_SETTING, "must be a str, not Text", [SECRET]),
    ({"client_token": ""}, TOKEN_SETTING, "1 to 128 ASCII letters or digits", []),
    ({"client_token": SECRET * 6}, TOKEN_SETTING, "1 to 128 ASCII letters or digits", [SECRET]),
    ({"client_token": SECRET + "-x"}, TOKEN_SETTING, "1 to 128 ASCII letters or digits", [SECRET]),
    ({"client_token": SECRET + "\u00e9"}, TOKEN_SETTING, "1 to 128 ASCII letters or digits", [SECRET]),
    ({"client_token": SECRET + "&debug=1"}, TOKEN_SETTING, "1 to 128 ASCII letters or digits", [SECRET, "debug"]),
    ({"intake_url": 42}, URL_SETTING, "must be a str, not int", ["42"]),
    ({"intake_url": Text("https://127.0.0.1:9/api/v2/logs")}, URL_SETTING, "must be a str, not Text", ["127.0.0.1"]),
    ({"intake_url": "http://192.0.2.1:9/api/v2/logs"}, URL_SETTING, "must use https", ["192.0.2.1"]),
    ({"intake_url": "http://intake.example.com/api/v2/logs"}, URL_SETTING, "must use https", ["example"]),
    ({"intake_url": "http://127.0.0.1.example.com/logs"}, URL_SETTING, "must use https", ["example"]),
    ({"intake_url": "http://localhost@intake.example.com/logs"}, URL_SETTING, "must use https", ["example"]),
    ({"intake_url": "ftp://127.0.0.1/api/v2/logs"}, URL_SETTING, "must use https", ["ftp:"]),
    ({"intake_url": "127.0.0.1:9/api/v2/logs"}, URL_SETTING, "names no host", ["127.0.0.1"]),
    ({"intake_url": "https:///api/v2/logs"}, URL_SETTING, "names no host", ["api/v2"]),
    ({"intake_url": ""}, URL_SETTING, "names no host", []),
    ({"intake_url": "https://[::1"}, URL_SETTING, "not a valid URL", ["[::1"]),
    ({"intake_url": "https://127.0.0.1:99999/logs"}, URL_SETTING, "not a valid URL", ["99999"]),
    ({"intake_url": f"https://127.0.0.1:9/logs?dd-api-key={SECRET}"}, URL_SETTING, "has a query", [SECRET]),
    ({"intake_url": f"https://user:{SECRET}@127.0.0.1:9/logs#top"}, URL_SETTING, "has a fragment", [SECRET]),
    # An empty query or fragment is no query to the parser, but still cuts off the client's own.
    ({"intake_url": "https://127.0.0.1:9/logs?"}, URL_SETTING, "has a query", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs#"}, URL_SETTING, "has a fragment", ["logs"]),
    ({"intake_url": f"https://127.0.0.1:9/{SECRET}#?x"}, URL_SETTING, "has a query", [SECRET]),
    # urllib drops tabs and line breaks before parsing; httpx would refuse the URL at every flush.
    ({"intake_url": "https://127.0.0.1:9/logs\t"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs\r\n"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": " https://127.0.0.1:9/logs"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/api logs"}, URL_SETTING, "whitespace or control characters", ["api"]),
    ({"intake_url": "https://127.0.0.1:9/logs\x00"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs\x7f"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs\u0085"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs\u00a0"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    ({"intake_url": "https://127.0.0.1:9/logs\u2028"}, URL_SETTING, "whitespace or control characters", ["logs"]),
    # Parsed by urllib, refused by httpx, which sends the batches.
    ({"intake_url": "https://1.2.3.256/logs"}, URL_SETTING, "httpx refuses it", ["256"]),
    ({"intake_url": "https://\u2603.example/logs"}, URL_SETTING, "httpx refuses it", ["\u2603"]),
    ({"intake_url": "https://intake\u200b.example/logs"}, URL_SETTING, "httpx refuses it", ["\u200b"]),
]


@pytest.mark.parametrize(("errwatch_settings", "variable", "reason", "hidden"), REFUSED)
def test_init_refuses_an_unusable_override_with_one_warning(ew, settings, errwatch_settings, variable, reason, hidden):
    token, url = ew.CLIENT_TOKEN, ew.INTAKE_URL
    settings({"errwatch": errwatch_settings})
    with pytest.warns(RuntimeWarning) as caught:
        assert ew.init() is None
    assert len(caught) == 1
    message = str(caught[0].message)
    assert variable in message and reason in message, message
    assert "refused" in message
    for text in hidden:
        assert text not in message, message
    # Reported at the caller's line, where a user can act on it.
    assert caught[0].filename == __file__
    assert (ew.CLIENT_TOKEN, ew.INTAKE_URL) == (token, url)
    assert ew._enabled is True
    assert ew._flush_timer is not None


def test_init_warns_once_for_each_refused_setting_and_keeps_the_usable_one(ew, settings):
    url = ew.INTAKE_URL
    settings({"errwatch": {"client_token": SECRET + "!", "intake_url": "http://192.0.2.1/logs"}})
    with pytest.warns(RuntimeWarning) as caught:
        ew.init()
    messages = [str(w.message) for w in caught]
    assert len(messages) == 2
    assert TOKEN_SETTING in messages[0] and URL_SETTING in messages[1]
    assert all(SECRET not in m for m in messages)
    assert ew.INTAKE_URL == url

    settings({"errwatch": {"client_token": OTHER_TOKEN, "intake_url": "ftp://127.0.0.1/logs"}})
    with pytest.warns(RuntimeWarning, match=URL_SETTING):
        ew.init()
    assert ew.CLIENT_TOKEN == OTHER_TOKEN
    assert ew.INTAKE_URL == url


def test_a_refusal_raised_as_an_error_leaves_the_client_as_it_was(ew, settings):
    import tessaline

    before = (ew.CLIENT_TOKEN, ew.INTAKE_URL, ew._version, ew._env, ew._enabled, ew._flush_timer)
    assert ew._version is not tessaline.__version__ or ew._env != "development"
    settings(
        {
            "api": {"host": "https://api.dev.tessaline.app"},
            "errwatch": {"client_token": OTHER_TOKEN, "intake_url": "http://192.0.2.1/logs"},
        }
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=URL_SETTING):
            ew.init()
    assert (ew.CLIENT_TOKEN, ew.INTAKE_URL, ew._version, ew._env, ew._enabled, ew._flush_timer) == before
    # With the default filters the same settings start the client.
    with pytest.warns(RuntimeWarning):
        ew.init()
    assert (ew.CLIENT_TOKEN, ew._env, ew._enabled) == (OTHER_TOKEN, "development", True)


@pytest.mark.parametrize(
    "url",
    [
        "http://127.0.0.1:9/api/v2/logs",
        "http://LOCALHOST:9/api/v2/logs",
        "http://[::1]:9/api/v2/logs",
        "https://localhost:9/api/v2/logs",
        "https://127.0.0.1/api/v2/logs/",
        "https://127.0.0.1:9/api%20v2/logs",
        "https://127.0.0.1:9",
    ],
)
def test_init_accepts_https_and_loopback_http(ew, settings, url):
    settings({"errwatch": {"intake_url": url}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ew.init()
    assert ew.INTAKE_URL == url


def test_a_loopback_http_intake_from_the_environment_receives_the_entries(ew, intake, tools, monkeypatch):
    ew.INTAKE_URL = f"http://127.0.0.1:{tools.dead_port()}/api/v2/logs"
    monkeypatch.setenv(URL_SETTING, intake.url)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ew.init()
    assert ew.INTAKE_URL == intake.url
    ew.track_warning("mesh is coarse", {"component": "coupler"})
    ew.shutdown()
    assert intake.wait_for(1)
    [batch] = intake.batches()
    assert [entry["message"] for entry in batch] == ["mesh is coarse"]
    assert intake.requests[0]["path"] == "/api/v2/logs"


def test_init_goes_on_when_the_settings_fail(ew, settings, capfd):
    token, url = ew.CLIENT_TOKEN, ew.INTAKE_URL
    settings(raises=RuntimeError("no settings"))
    ew.init()
    assert (ew._enabled, ew._env, ew.CLIENT_TOKEN, ew.INTAKE_URL) == (True, "unknown", token, url)
    assert capfd.readouterr() == ("", "")
