"""The store and the client inside Dask's distributed workers: the sweep of
examples/cluster_sweep.py on a LocalCluster of 4 worker processes x 2 threads,
on a local folder and on S3, once whole and once with a worker killed in the
middle (Dask reruns its tasks on the others).

One cluster serves the whole module: its workers are spawned processes that
import the installed package, as the suite does (python -P). A sweep's store
settings reach them through a worker plugin, so a restarted worker has them too.
"""

from __future__ import annotations

import os
import re
import signal
import time
from collections import Counter
from pathlib import Path

import orjson
import pytest
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters, StoredSimulationResult

from tests.support.suite import SANITIZED, load_example

pytest.importorskip("distributed")

pytestmark = [
    pytest.mark.cluster,
    pytest.mark.skipif(
        SANITIZED, reason="worker processes would load the sanitizer runtime; the thread stress runs there"
    ),
]

example = load_example("cluster_sweep")

WORKERS, THREADS = 4, 2
RESULT_NAME = re.compile(r"(?P<component>.+)_(?P<id>[0-9a-f]{16})\.json")


@pytest.fixture(scope="module")
def client():
    from distributed import Client

    with example.start_cluster(WORKERS, THREADS) as cluster, Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture
def cluster(client):
    """The module's client, with all its workers up (a killed one restarted)."""
    client.wait_for_workers(WORKERS, timeout=60)
    yield client


@pytest.fixture(params=["local", pytest.param("s3", marks=pytest.mark.s3)])
def sweep_root(request, tmp_path, monkeypatch):
    """A new store on a local folder or in a new S3 bucket, in this process's settings."""
    if request.param == "s3":
        return request.getfixturevalue("s3_bucket_root")()
    root = tmp_path / "simulations"
    monkeypatch.setenv("TESSALINE_SIMULATIONS_DIR", str(root))
    return root


@pytest.fixture
def on_store(cluster, sweep_root):
    """The cluster's workers pointed at the sweep's store."""
    cluster.register_plugin(example.StoreSettings(example.forwarded_settings()))
    return sweep_root


def variants_for(root, local_count, s3_count):
    """The sweep's identities: fewer on S3, where the local server answers one request at a time."""
    return example.variants(local_count if isinstance(root, Path) else s3_count)


def ids_of(identities):
    return {
        runvault._compute_simulation_id(
            **{**identity, "hyperparameters": SimulationHyperparameters(**identity["hyperparameters"])}
        )
        for identity in identities
    }


def stored_entries(root):
    """(type directory name, entry name, bytes) of every entry under the root's type directories."""
    if isinstance(root, Path):
        return [(entry.parent.name, entry.name, entry.read_bytes()) for entry in root.glob("*/*")]
    # One listing and one batch of reads: the local S3 server answers one request at a time.
    fs = root.fs
    fs.invalidate_cache()
    contents = fs.cat(fs.find(root.path))
    return [(key.split("/")[-2], key.split("/")[-1], data) for key, data in contents.items()]


def check_store(root, expected_ids, *, killed=False):
    """Every expected result is there, once, whole, under its own name and type; nothing else is.

    A save is a rename of a finished temporary file on a local folder and one
    PUT on S3, so even a worker killed mid-save leaves no torn result; it may
    leave its hidden temporary file (`.tsl-<hex>.tmp`), which no lookup reads.
    """
    found = []
    for type_name, name, data in stored_entries(root):
        if killed and re.fullmatch(r"\.tsl-[0-9a-f]{16}\.tmp", name):
            continue
        named = RESULT_NAME.fullmatch(name)
        assert named, f"not a result file: {type_name}/{name}"
        record = StoredSimulationResult.model_validate(orjson.loads(data))
        assert record.simulation_id == named["id"]
        assert record.component_name == named["component"]
        assert record.simulation_type == type_name
        found.append(record.simulation_id)
    assert Counter(found) == Counter(expected_ids)


def check_second_run_finds_everything(client, identities):
    again = example.sweep(client, identities, simulate_s=0.01)
    assert again.counts == {"hit": len(identities)}


def test_a_sweep_saves_every_identity_and_a_second_run_finds_them(on_store, cluster):
    identities = variants_for(on_store, 80, 40)
    expected = ids_of(identities)

    first = example.sweep(cluster, identities, simulate_s=0.01)

    assert sorted(o["simulation_id"] for o in first.outcomes) == sorted(expected)
    assert first.counts["hit"] == 0 and first.counts["failed"] == len(identities) // 10
    assert len({o["pid"] for o in first.outcomes}) > 1, "the tasks ran in one worker process"
    check_store(on_store, expected)
    check_second_run_finds_everything(cluster, identities)


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="kills a worker with SIGKILL (POSIX)")
def test_a_worker_killed_mid_sweep_leaves_no_torn_result(on_store, cluster):
    from distributed import as_completed

    identities = variants_for(on_store, 96, 40)
    expected = ids_of(identities)
    pids = cluster.run(os.getpid)

    futures = example.submit_sweep(cluster, identities, simulate_s=0.025)
    victim = None
    for done, _ in enumerate(as_completed(futures), start=1):
        if done == len(futures) // 4:
            # A worker that is running tasks now, saves among them.
            busy = {address for address, tasks in cluster.processing().items() if tasks}
            victim = pids[sorted(busy)[0]]
            os.kill(victim, signal.SIGKILL)
            break
    outcomes = cluster.gather(futures)

    assert victim is not None
    assert sorted(o["simulation_id"] for o in outcomes) == sorted(expected)
    assert victim not in cluster.run(os.getpid).values()
    check_store(on_store, expected, killed=True)
    check_second_run_finds_everything(cluster, identities)


@pytest.mark.parametrize("sweep_root", ["local"], indirect=True)
def test_every_workers_error_entries_reach_the_intake_once(on_store, cluster):
    identities = example.variants(80)
    with example.LocalIntake() as intake:
        cluster.register_plugin(example.ErrorTracking(intake.url))
        try:
            first = example.sweep(cluster, identities, simulate_s=0.01)
        finally:
            # Each worker's client shuts down and sends its last batch.
            cluster.unregister_worker_plugin(example.ErrorTracking.name)
        deadline = time.monotonic() + 10
        while len(intake.entries) < first.counts["failed"] and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # anything sent twice would arrive by now

    failed = Counter(
        (identity["component_name"], identity["simulation_type"], outcome["pid"])
        for identity, outcome in zip(identities, first.outcomes, strict=True)
        if outcome["outcome"] == "failed"
    )
    reported = Counter(
        (entry["context"]["component"], entry["context"]["simulation_type"], entry["context"]["pid"])
        for entry in intake.entries
    )
    assert reported == failed
    assert len({pid for _, _, pid in failed}) > 1, "the failed tasks ran in one worker process"
    assert {entry["status"] for entry in intake.entries} == {"error"}
    assert {entry["error"]["kind"] for entry in intake.entries} == {"ValueError"}


def test_the_settings_plugin_forwards_fsspec_settings_even_past_fsspecs_import(monkeypatch):
    import fsspec.config

    pool = '{"config_kwargs": {"max_pool_connections": 50}}'
    monkeypatch.setenv("FSSPEC_S3", pool)
    settings = example.forwarded_settings()
    assert settings["FSSPEC_S3"] == pool
    # A worker whose fsspec was imported before the plugin's settings arrived.
    monkeypatch.delenv("FSSPEC_S3")
    monkeypatch.setattr(fsspec.config, "conf", {})
    example.StoreSettings(settings).setup(worker=None)
    assert os.environ["FSSPEC_S3"] == pool
    assert fsspec.config.conf["s3"]["config_kwargs"] == {"max_pool_connections": 50}
