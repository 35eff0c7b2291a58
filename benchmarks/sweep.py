"""The sweep of examples/cluster_sweep.py on a Dask LocalCluster, per worker count.

    python benchmarks/run.py --sweep [--sweep-workers 1,2,4] [--sweep-variants 240]
                                     [--sweep-simulate-ms 20] [--s3-latency-ms 20] [--s3-server rgw]

For 1, 2 and 4 worker processes (2 threads each), on a local folder and on S3
(moto, or radosgw with --s3-server rgw, on 127.0.0.1 with the added latency
of every request, as --s3-scale adds it), each side (the native store, and the plain-Python peer of
tests/support/reference.py, which the workers import from an uploaded copy) runs the sweep
twice on a fresh store: the first run misses every variant, simulates and
saves it; the second finds every one. Printed: tasks per second of each run,
and the share of a task's time in the store's find and save (first run).
"""

from __future__ import annotations

import importlib.util
import os
import tempfile
import time
import uuid
from pathlib import Path
from typing import Any

from report import progress
from s3 import load_s3_stand, s3_environment

REPOSITORY = Path(__file__).resolve().parent.parent
STORES = {"native": "tessaline.core.runvault", "reference": "reference"}
BUCKET = "tessaline-sweep"


def load_example() -> Any:
    spec = importlib.util.spec_from_file_location("cluster_sweep", REPOSITORY / "examples" / "cluster_sweep.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_sides(example: Any, client: Any, identities: list, simulate_s: float, make_root: Any) -> list[dict]:
    """Both sides, each on a fresh store: two runs each, after a few tasks of each side on a scratch
    store, so that no side's figures hold the workers' first imports and connections."""
    os.environ["TESSALINE_SIMULATIONS_DIR"] = make_root()
    client.register_plugin(example.StoreSettings(example.forwarded_settings()))
    for store in STORES.values():
        example.sweep(client, identities[:16], simulate_s, store)
    rows = []
    for side, store in STORES.items():
        os.environ["TESSALINE_SIMULATIONS_DIR"] = make_root()
        client.register_plugin(example.StoreSettings(example.forwarded_settings()))
        first = example.sweep(client, identities, simulate_s, store)
        second = example.sweep(client, identities, simulate_s, store)
        # The peer's lookup globs through s3fs, whose listings stay cached in
        # each worker: a result another worker saved after that listing can
        # read as missing, and is simulated again.
        missed = len(identities) - second.counts["hit"]
        rows.append(
            {
                "side": side,
                "first": first.tasks_per_s,
                "second": second.tasks_per_s,
                "find": first.share("find_s"),
                "save": first.share("save_s"),
                "hit_ms": 1000 * sum(o["find_s"] for o in second.outcomes) / len(identities),
                "missed": missed,
            }
        )
    return rows


def bench_sweep(
    worker_counts: list[int], variants: int, simulate_ms: float, latency_ms: float, server: str = "moto"
) -> None:
    import boto3
    import s3fs
    from distributed import Client

    example = load_example()
    identities = example.variants(variants)
    simulate_s = simulate_ms / 1000
    table: list[tuple[str, int, dict]] = []
    s3_stand = load_s3_stand()
    with (
        s3_stand.S3Stand(server) as stand,
        s3_environment(stand.endpoint),  # and every setting made in the block is undone after it
        tempfile.TemporaryDirectory(prefix="tessaline-sweep-") as scratch,
    ):
        s3fs.S3FileSystem.clear_instance_cache()
        s3 = boto3.client("s3")

        def local_root() -> str:
            return str(Path(scratch) / uuid.uuid4().hex)

        def s3_root() -> str:
            bucket = f"{BUCKET}-{uuid.uuid4().hex[:8]}"
            s3.create_bucket(Bucket=bucket)
            return f"s3://{bucket}/simulations"

        for workers in worker_counts:
            progress(f"sweep: {workers} worker(s) x 2 threads, {variants} variants, {simulate_ms:g} ms a simulation")
            with example.start_cluster(workers, 2) as cluster, Client(cluster) as client:
                client.upload_file(str(REPOSITORY / "tests" / "support" / "reference.py"))
                started = time.perf_counter()
                for row in run_sides(example, client, identities, simulate_s, local_root):
                    table.append(("local", workers, row))
                with stand.latency(latency_ms / 1000):
                    for row in run_sides(example, client, identities, simulate_s, s3_root):
                        table.append((f"{server} +{latency_ms:g} ms", workers, row))
                progress(f"  done in {time.perf_counter() - started:.1f} s")
    print_sweep(table, variants, simulate_ms)


def print_sweep(table: list[tuple[str, int, dict]], variants: int, simulate_ms: float) -> None:
    print(
        f"\nSweep on a Dask LocalCluster: {variants} variants, {simulate_ms:g} ms a simulation (a sleep, as a "
        f"native solver holds no interpreter lock), 2 threads per worker, {os.cpu_count()} CPUs;"
    )
    print("  tasks per second of the first run (misses: find, simulate, save) and of the second (all hits);")
    print("  find and save: their share of the first run's task time; hit: mean find time of the second run;")
    print("  missed: variants the second run did not find (and simulated again)")
    print(
        f"  {'store':<14}{'workers':>8}  {'side':<10}{'first/s':>9}{'second/s':>10}{'find':>7}{'save':>7}{'hit ms':>8}"
        f"{'missed':>8}"
    )
    for store, workers, row in table:
        print(
            f"  {store:<14}{workers:>8}  {row['side']:<10}{row['first']:>9.0f}{row['second']:>10.0f}"
            f"{row['find']:>7.0%}{row['save']:>7.0%}{row['hit_ms']:>8.1f}{row['missed']:>8}"
        )
