"""Round trips per store operation on S3: requests and depth from the proxy's timeline.

    python benchmarks/run.py --s3-depth [--s3-server moto|rgw] [--s3-size 300] [--s3-depth-latencies 20,100]
                             [--s3-rounds 3] [--s3-pool N] [--s3-depth-only OPERATION] [--before PYTHON]

An S3 server on 127.0.0.1 (moto's, or Ceph's radosgw), behind the counting
proxy of tools/s3_stand.py with a latency added to every request, holds
`size` results in three type folders. Each operation runs on the native
store and on the plain-Python reference, turn by turn, each side with a file
system object of its own whose connections are open (a first call, untimed)
and whose listings are dropped before each call (the reference would
otherwise answer from them). For each it prints the requests that reached S3,
their depth (the longest chain of requests each sent after the last was
answered: the round trips the caller waited for one after another), and the
median wall time.

With --before PYTHON, the same section first runs in a child process of that
interpreter (an environment with another build installed, such as the
previous one), on a server of its own, and its native figures are printed
beside this build's. With --s3-pool N, s3fs's connection pool holds N
connections (FSSPEC_S3, as a team would set it) on both sides.

Every side answers the first deletion of an endpoint's process before the
figures are taken (the native store asks then whether the server honours a
conditional DELETE). Nothing here asserts a time.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

from report import progress
from s3 import s3_stand_with_bucket
from s3_scale import Bucket, by_round, fresh_root, module_call
from stores import FILTER_COMPONENT, MISS_BASE, SAVE_NEW_BASE, SIDE_OFFSET, call_fields, point_at, save_arguments

SIDES = ("native", "reference")
BUCKET = "tessaline-depth"


@dataclass
class DepthRow:
    operation: str
    latency_ms: float
    seconds: dict[str, list[float]] = field(default_factory=lambda: {s: [] for s in SIDES})
    requests: dict[str, int] = field(default_factory=dict)
    depth: dict[str, int] = field(default_factory=dict)

    def median_ms(self, side: str) -> float:
        return statistics.median(self.seconds[side]) * 1000


@dataclass
class Case:
    operation: str
    call: Callable[[str, int], Callable[[], Any]]
    root: str = "simulations"
    restore: Callable[[], None] | None = None


def cases(bucket: Bucket) -> list[Case]:
    ids = bucket.store.ids
    size = bucket.store.size
    # Record i is of type i % 3, and S3 lists the type folders in name order.
    first_folder = [i for i in range(size) if i % 3 == 0]
    third_folder = [i for i in range(size) if i % 3 == 2]
    saved = dict.fromkeys(SIDES, 0)
    deletable = iter(third_folder[1:])

    def new_save(side: str, r: int) -> Callable[[], Any]:
        saved[side] += 1
        return partial(
            module_call(side, "save_simulation_result"),
            **save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + saved[side]),
        )

    def delete_third(side: str, r: int) -> Callable[[], Any]:
        i = next(deletable)
        bucket.removed.append(bucket.key_of(i))
        return partial(module_call(side, "delete_simulation_result"), ids[i])

    return [
        Case("find (hit)", by_round("find_simulation_result", lambda r: call_fields(first_folder[r]))),
        Case("find (miss)", by_round("find_simulation_result", lambda r: call_fields(MISS_BASE + r))),
        Case(
            "find (miss, empty store)",
            by_round("find_simulation_result", lambda r: call_fields(MISS_BASE + r)),
            "empty",
        ),
        Case("load (1st type folder)", by_round("load_simulation_result", lambda r: ids[first_folder[-1 - r]])),
        Case("load (3rd type folder)", by_round("load_simulation_result", lambda r: ids[third_folder[-1 - r]])),
        Case("delete (3rd type folder)", delete_third, restore=bucket.put_back),
        Case(f"list {size}", by_round("list_simulation_results", lambda r: {})),
        Case("save (new)", new_save),
        Case(
            "clear (one component)",
            by_round("clear_simulation_results", lambda r: {"component_name": FILTER_COMPONENT}),
            restore=partial(bucket.put_back, FILTER_COMPONENT),
        ),
    ]


def answer_the_first_deletion(bucket: Bucket, url: str) -> None:
    """A deletion on each side, put back: the native store's question to the endpoint is behind it."""
    for side in SIDES:
        point_at(fresh_root(url))
        i = bucket.store.size - 1
        bucket.removed.append(bucket.key_of(i))
        module_call(side, "delete_simulation_result")(bucket.store.ids[i])
        bucket.put_back()


def run_case(case: Case, bucket_url: str, stand: Any, latency_ms: float, rounds: int) -> DepthRow:
    row = DepthRow(case.operation, latency_ms)
    url = f"{bucket_url}/{case.root}"
    roots = {side: fresh_root(url) for side in SIDES}
    for r in range(-1, rounds):  # round -1 warms each side's connections up, untimed
        for side in SIDES if r % 2 == 0 else SIDES[::-1]:
            roots[side].fs.invalidate_cache()
            point_at(roots[side])
            call = case.call(side, max(r, 0))
            with stand.latency(latency_ms / 1000), stand.counting() as seen:
                started = time.perf_counter()
                call()
                elapsed = time.perf_counter() - started
            if case.restore is not None:
                case.restore()
            if r < 0:
                continue
            row.seconds[side].append(elapsed)
            row.requests[side] = len(seen)
            row.depth[side] = seen.depth()
    return row


def measure(server: str, size: int, latencies_ms: list[float], rounds: int, only: str | None) -> list[DepthRow]:
    bucket_url = f"s3://{BUCKET}"
    rows: list[DepthRow] = []
    with s3_stand_with_bucket(server, BUCKET) as stand:
        progress(f"S3 depth: {size} results ({server} at {stand.endpoint})")
        bucket = Bucket(fresh_root(f"{bucket_url}/simulations"), size)
        answer_the_first_deletion(bucket, f"{bucket_url}/simulations")
        for latency_ms in latencies_ms:
            for case in cases(bucket):
                if only is not None and not case.operation.startswith(only):
                    continue
                progress(f"  {case.operation} at +{latency_ms:g} ms")
                rows.append(run_case(case, bucket_url, stand, latency_ms, rounds))
    return rows


def measure_before(
    python: str, server: str, size: int, latencies_ms: list[float], rounds: int, only: str | None
) -> list[dict]:
    """The native figures of the build installed for `python`, from a child process."""
    command = [
        python,
        str(Path(__file__).resolve().parent / "run.py"),
        "--s3-depth",
        "--s3-depth-json",
        f"--s3-server={server}",
        f"--s3-size={size}",
        f"--s3-rounds={rounds}",
        "--s3-depth-latencies=" + ",".join(f"{latency:g}" for latency in latencies_ms),
        *([f"--s3-depth-only={only}"] if only is not None else []),
    ]
    progress(f"S3 depth of the build of {python} (a child process)")
    finished = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(finished.stdout.strip().splitlines()[-1])


def as_json(rows: list[DepthRow]) -> list[dict]:
    return [
        {
            "operation": row.operation,
            "latency_ms": row.latency_ms,
            "requests": row.requests["native"],
            "depth": row.depth["native"],
            "ms": row.median_ms("native"),
        }
        for row in rows
    ]


def bench_s3_depth(
    server: str,
    size: int,
    latencies_ms: list[float],
    rounds: int,
    before: str | None,
    as_child: bool,
    only: str | None = None,
) -> None:
    before_rows = measure_before(before, server, size, latencies_ms, rounds, only) if before else None
    rows = measure(server, size, latencies_ms, rounds, only)
    if as_child:
        print(json.dumps(as_json(rows)))
        return
    print_depth(rows, before_rows, server, size)


def print_depth(rows: list[DepthRow], before_rows: list[dict] | None, server: str, size: int) -> None:
    before = {(row["operation"], row["latency_ms"]): row for row in before_rows or []}
    pool = os.environ.get("FSSPEC_S3", "s3fs's default pool (10)")
    print()
    print(
        f"S3 round trips per operation on {server}, {size} results in 3 type folders, "
        f"listings dropped before each call; {pool}"
    )
    print("requests/depth: what reached the server, and the longest chain of requests each sent after the last")
    print("was answered; ms: median wall time per call")
    columns = ["operation", "+ms"]
    if before_rows is not None:
        columns += ["before: req/depth", "ms"]
    columns += ["native: req/depth", "ms", "reference: req/depth", "ms"]
    if before_rows is not None:
        columns += ["native / before"]
    header = f"{columns[0]:28} {columns[1]:>4}" + "".join(f" {c:>20}" for c in columns[2:])
    print(header)
    print("-" * len(header))
    for row in rows:
        cells = []
        earlier = before.get((row.operation, row.latency_ms))
        if before_rows is not None:
            cells += [f"{earlier['requests']}/{earlier['depth']}", f"{earlier['ms']:.0f}"] if earlier else ["-", "-"]
        for side in SIDES:
            cells += [f"{row.requests[side]}/{row.depth[side]}", f"{row.median_ms(side):.0f}"]
        if before_rows is not None:
            cells.append(f"{row.median_ms('native') / earlier['ms']:.2f}x" if earlier else "-")
        print(f"{row.operation:28} {row.latency_ms:>4g}" + "".join(f" {c:>20}" for c in cells))


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    bench_s3_depth("moto", 300, [20.0, 100.0], 3, None, as_child=False)
