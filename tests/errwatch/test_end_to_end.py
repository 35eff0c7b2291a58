"""The client from init to shutdown against a live local intake, over HTTPS and under load."""

from __future__ import annotations

import json
import threading
from collections import Counter

import pytest
import tessaline

TOKEN = "pub" + "5a17" * 8


def test_reports_reach_a_verified_https_intake(ew, https_intake, monkeypatch, capfd):
    monkeypatch.setenv("TESSALINE_API_HOST", "https://api.dev.tessaline.app")
    monkeypatch.setenv("TESSALINE_ERRWATCH_CLIENT_TOKEN", TOKEN)
    monkeypatch.setenv("TESSALINE_ERRWATCH_INTAKE_URL", https_intake.url)
    ew.INTAKE_URL = "https://http-intake.logs.datadoghq.com/api/v2/logs"  # the override must win
    ew.init()
    try:
        raise RuntimeError("simulation crashed")
    except RuntimeError as error:
        ew.track_error(error, {"component": "ring"})
    ew.track_warning("slow solver", {"seconds": 12.5})
    ew.shutdown()

    [request] = https_intake.requests
    assert request["method"] == "POST"
    assert request["path"] == "/api/v2/logs"
    assert request["raw_query"] == f"dd-api-key={TOKEN}&ddsource=python&service=tessaline-server"
    assert request["headers"]["content-type"] == "application/json"
    error_entry, warning_entry = request["body"]
    assert error_entry["status"] == "error" and warning_entry["status"] == "warn"
    assert error_entry["error"]["kind"] == "RuntimeError"
    assert "simulation crashed" in error_entry["error"]["stack"]
    assert error_entry["context"]["component"] == "ring"
    assert warning_entry["context"]["seconds"] == 12.5
    tags = f"env:development,version:{tessaline.__version__}"
    assert error_entry["ddtags"] == warning_entry["ddtags"] == tags

    # The token shows up in the request URL and nowhere else.
    assert TOKEN.encode() not in request["raw_body"]
    assert all(TOKEN not in value for value in request["headers"].values())
    assert TOKEN not in json.dumps(request["body"])
    assert capfd.readouterr() == ("", "")


def test_an_untrusted_certificate_means_no_delivery(ew, https_intake, tmp_path, monkeypatch, tools):
    trustme = pytest.importorskip("trustme")
    other_ca = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other_ca))
    monkeypatch.setenv("SSL_CERT_FILE", str(other_ca))
    ew._buffer.extend(tools.make_entries(3))
    assert ew._flush() is None
    assert ew._buffer == []
    assert https_intake.requests == []

    monkeypatch.setenv("SSL_CERT_FILE", https_intake.ca_file)
    ew._buffer.extend(tools.make_entries(2))
    ew._flush()
    assert https_intake.batches() == [tools.make_entries(2)]


def test_many_threads_every_entry_arrives_exactly_once(ew, intake, tools):
    threads_count, per_thread = 8, 500
    ew.FLUSH_INTERVAL_S = 0.02  # let timer ticks race the callers' flushes
    ew.init()
    start = threading.Barrier(threads_count)
    failures = []

    def worker(t):
        try:
            start.wait(timeout=10)
            for i in range(per_thread):
                tag = {"uid": f"{t}-{i}"}
                if i % 2:
                    ew.track_warning("load", tag)
                else:
                    ew.track_error(ValueError(f"load {t}-{i}"), tag)
        except BaseException as exc:  # noqa: BLE001
            failures.append(exc)

    workers = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(threads_count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers), "deadlock: a tracking thread never finished"
    assert failures == []

    ew.shutdown()
    assert tools.wait_until(lambda: not tools.tick_timers(), timeout=10.0)
    for _ in range(threads_count * per_thread // ew.MAX_PAYLOAD_ITEMS + 1):
        ew._flush()
    assert ew._buffer == []

    batches = intake.batches()
    assert all(1 <= len(batch) <= 50 for batch in batches)
    received = Counter(entry["context"]["uid"] for batch in batches for entry in batch)
    expected = {f"{t}-{i}" for t in range(threads_count) for i in range(per_thread)}
    assert set(received) == expected
    assert max(received.values()) == 1
