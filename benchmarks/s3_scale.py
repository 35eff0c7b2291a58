"""The store on S3 at scale, behind a proxy that adds a round trip to every request.

    python benchmarks/run.py --s3-scale [--s3-size 1000] [--s3-latency-ms 20] [--s3-rounds 3] [--s3-server rgw]

An S3 server on 127.0.0.1 (moto's, or Ceph's radosgw with --s3-server rgw),
behind the counting proxy of tools/s3_stand.py
with an injected latency per request (20 ms: a usual S3 round trip), holds
`size` results. Each operation runs on the native store and on
``tests/support/reference.py``, interleaved round by round (the side that goes
first alternates), in two states:

- cold: a new file system object for every call (s3fs keeps listings per
  object, and the reference would otherwise answer from them);
- warm: one file system object per side that has already listed the whole
  store (the reference answers from those listings; the native store asks
  afresh anyway, as a shared store must).

For each it prints the median wall time, the requests that reached S3 during
the timed call, and the ratio. What a call changes (a save, a delete, a
clear) is put back between calls, outside the timing and the count. Nothing
here asserts a time.
"""

from __future__ import annotations

import os
import re
import statistics
import sys
import time
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

import orjson
from report import progress
from s3 import s3_stand_with_bucket
from stores import (
    FILTER_COMPONENT,
    MISS_BASE,
    SAVE_NEW_BASE,
    SIDE_OFFSET,
    Store,
    call_fields,
    point_at,
    record_for,
    save_arguments,
)
from tessaline.core import runvault

from tests.support import reference

SIDES = ("native", "reference")
BUCKET = "tessaline-scale"


def reference_clear(**filters: str | None) -> int:
    """Clearing as the plain Python does it: the listing, then a deletion per result."""
    results = reference.list_simulation_results(**filters)
    return sum(1 for r in results if reference.delete_simulation_result(r.simulation_id))


def module_call(side: str, name: str) -> Callable[..., Any]:
    if side == "native":
        return getattr(runvault, name)
    return reference_clear if name == "clear_simulation_results" else getattr(reference, name)


@dataclass
class ScaleRow:
    operation: str
    state: str
    seconds: dict[str, list[float]] = field(default_factory=lambda: {s: [] for s in SIDES})
    requests: dict[str, int] = field(default_factory=dict)
    # CPU time the S3 server process spent per request of the native calls:
    # what bounds a call that the server cannot answer in parallel.
    server_cpu: list[float] = field(default_factory=list)
    # The native call's requests by kind, as the proxy saw them, and as the
    # server's own log has them (radosgw: its op= names).
    kinds: Counter[str] = field(default_factory=Counter)
    server_kinds: Counter[str] | None = None

    def median(self, side: str) -> float:
        return statistics.median(self.seconds[side])

    @property
    def ratio(self) -> float:
        return self.median("reference") / self.median("native")


@dataclass
class Case:
    """One operation: the call for a side, and what puts the store back after it."""

    operation: str
    call: Callable[[str, int], Callable[[], Any]]
    restore: Callable[[], None] | None = None


class Bucket:
    """The populated bucket: the objects as written, to put back what calls remove."""

    def __init__(self, root: Any, size: int) -> None:
        self.root = root
        self.store = Store(root, size)
        self.objects: dict[str, bytes] = {}
        self.components: dict[str, str] = {}
        for i in range(size):
            record = record_for(i, self.store.date(), self.store.pdk_name, self.store.version)
            self.store.ids.append(record["simulation_id"])
            key = f"{root.path}/{record['simulation_type']}/{record['component_name']}_{record['simulation_id']}.json"
            self.objects[key] = orjson.dumps(record, option=orjson.OPT_INDENT_2)
            self.components[key] = record["component_name"]
        root.fs.pipe(self.objects)

        self.removed: list[str] = []

    def key_of(self, i: int) -> str:
        return list(self.objects)[i]

    def put_back(self, component: str | None = None) -> None:
        """The objects of `component` (None: those noted in `removed`), written again."""
        keys = self.removed if component is None else [k for k in self.objects if self.components[k] == component]
        self.root.fs.pipe({k: self.objects[k] for k in keys})
        self.removed = []


def by_round(name: str, arguments: Callable[[int], Any]) -> Callable[[str, int], Callable[[], Any]]:
    """A side's call of the function `name` in round r, with arguments(r): keywords (a dict) or one value."""

    def make(side: str, r: int) -> Callable[[], Any]:
        value = arguments(r)
        function = module_call(side, name)
        return partial(function, **value) if isinstance(value, dict) else partial(function, value)

    return make


def cases(bucket: Bucket) -> list[Case]:
    size = bucket.store.size
    picks = [3 * ((k * 7919) % (size // 3)) + t for k in range(10) for t in range(3)]
    saved: dict[str, int] = dict.fromkeys(SIDES, 0)
    deletable = iter(range(size))

    def new_save(side: str, r: int) -> Callable[[], Any]:
        saved[side] += 1
        arguments = save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + saved[side])
        return partial(module_call(side, "save_simulation_result"), **arguments)

    def delete_one(side: str, r: int) -> Callable[[], Any]:
        i = next(deletable)
        bucket.removed.append(bucket.key_of(i))
        return partial(module_call(side, "delete_simulation_result"), bucket.store.ids[i])

    return [
        Case("find_simulation_result (hit)", by_round("find_simulation_result", lambda r: call_fields(picks[r]))),
        Case("find_simulation_result (miss)", by_round("find_simulation_result", lambda r: call_fields(MISS_BASE + r))),
        Case("load_simulation_result", by_round("load_simulation_result", lambda r: bucket.store.ids[picks[-1 - r]])),
        Case("list_simulation_results", by_round("list_simulation_results", lambda r: {})),
        Case(
            "list_simulation_results (component)",
            by_round("list_simulation_results", lambda r: {"component_name": FILTER_COMPONENT}),
        ),
        Case("save_simulation_result (new)", new_save),
        Case("delete_simulation_result", delete_one, restore=bucket.put_back),
        Case(
            "clear_simulation_results (component)",
            by_round("clear_simulation_results", lambda r: {"component_name": FILTER_COMPONENT}),
            restore=partial(bucket.put_back, FILTER_COMPONENT),
        ),
    ]


def cpu_seconds(pid: int) -> float | None:
    """User + system CPU time of process `pid` (Linux /proc), or None where it cannot be read."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def request_kind(method: str, path: str) -> str:
    """The S3 request a proxied (method, path) is."""
    query = path.partition("?")[2]
    if method == "GET" and ("list-type=" in query or "delimiter=" in query or "prefix=" in query):
        return "LIST"
    if method == "POST" and query.startswith("delete"):
        return "DeleteObjects"
    return method


# radosgw logs one line per request it has served ("req done ... op=get_obj").
RGW_REQUEST = re.compile(r"req done .*? op=(\S+)")


def server_requests(stand: Any) -> list[str] | None:
    """The requests the server's own log holds so far, by op; None where it keeps no such log."""
    if stand.name != "rgw":
        return None
    time.sleep(0.3)  # its log line may follow its answer
    return RGW_REQUEST.findall(stand.server_log())


def fresh_root(url: str) -> Any:
    from upath import UPath

    return UPath(url, skip_instance_cache=True)


def run_case(case: Case, url: str, stand: Any, latency_s: float, rounds: int, state: str) -> ScaleRow:
    row = ScaleRow(case.operation, state)
    warm_roots = {}
    if state == "warm":
        for side in SIDES:
            warm_roots[side] = fresh_root(url)
            point_at(warm_roots[side])
            module_call(side, "list_simulation_results")()  # fills that object's listings, at no latency
    for r in range(rounds):
        for side in SIDES if r % 2 == 0 else SIDES[::-1]:
            root = warm_roots[side] if state == "warm" else fresh_root(url)
            point_at(root)
            call = case.call(side, r)
            logged_before = server_requests(stand) if side == "native" else None
            server_before = cpu_seconds(stand.server.process.pid)
            with stand.latency(latency_s), stand.counting() as seen:
                started = time.perf_counter()
                call()
                elapsed = time.perf_counter() - started
            server_after = cpu_seconds(stand.server.process.pid)
            row.seconds[side].append(elapsed)
            row.requests[side] = len(seen)
            if side == "native":
                row.kinds = Counter(request_kind(method, path) for method, path in seen.requests)
                logged_after = server_requests(stand)
                if logged_before is not None and logged_after is not None:
                    row.server_kinds = Counter(logged_after[len(logged_before) :])
            if side == "native" and server_before is not None and server_after is not None and len(seen):
                row.server_cpu.append((server_after - server_before) / len(seen))
            if case.restore is not None:
                case.restore()
    return row


def bench_s3_scale(size: int, latency_ms: float, rounds: int, server: str = "moto") -> list[ScaleRow]:
    try:
        import boto3  # noqa: F401
        import s3fs  # noqa: F401
    except ImportError as error:
        progress(f"S3 scale run skipped: {error} (install the test extra)")
        return []
    url = f"s3://{BUCKET}/simulations"
    rows: list[ScaleRow] = []
    with s3_stand_with_bucket(server, BUCKET) as stand:
        progress(f"S3 scale: {size} results at {latency_ms:g} ms a request ({server} at {stand.endpoint})")
        started = time.perf_counter()
        bucket = Bucket(fresh_root(url), size)
        progress(f"  populated in {time.perf_counter() - started:.1f} s")
        for case in cases(bucket):
            for state in ("cold", "warm"):
                progress(f"  {case.operation} ({state})")
                rows.append(run_case(case, url, stand, latency_ms / 1000, rounds, state))
    print_scale(rows, size, latency_ms)
    print_kinds(rows, server)
    return rows


TARGETS = {
    ("list_simulation_results", "cold"): 5.0,
    ("clear_simulation_results (component)", "cold"): 10.0,
}


def server_cpu(row: ScaleRow) -> str:
    return f"{statistics.median(row.server_cpu) * 1000:.1f} ms" if row.server_cpu else "-"


def print_scale(rows: list[ScaleRow], size: int, latency_ms: float) -> None:
    print()
    print(f"S3 at scale: {size} results, {latency_ms:g} ms added to every request (median wall time per call;")
    print("server CPU/req: the local S3 server's CPU time per request of the native call, which serialises)")
    header = (
        f"{'operation':40} {'state':5} {'native':>10} {'reference':>10} {'ratio':>7}  {'requests n/r':>13}"
        f"  {'server CPU/req':>14}  target"
    )
    print(header)
    print("-" * len(header))
    for row in rows:
        target = TARGETS.get((row.operation, row.state))
        verdict = "-"
        if target is not None:
            verdict = f">= {target:g}x: {'met' if row.ratio >= target else 'NOT met'}"
        elif row.operation == "find_simulation_result (hit)" and row.state == "cold":
            verdict = f"1 request: {'met' if row.requests['native'] == 1 else 'NOT met'}"
        if row.state == "cold" and row.requests["native"] > row.requests["reference"]:
            verdict += " (more requests than the reference)"
        print(
            f"{row.operation:40} {row.state:5} {row.median('native') * 1000:8.1f}ms"
            f" {row.median('reference') * 1000:8.1f}ms {row.ratio:6.1f}x"
            f"  {row.requests['native']:>6}/{row.requests['reference']:<6}"
            f"  {server_cpu(row):>14}  {verdict}"
        )


def kinds_text(kinds: Counter[str] | None) -> str:
    return "-" if kinds is None else " + ".join(f"{count} {kind}" for kind, count in sorted(kinds.items()))


def print_kinds(rows: list[ScaleRow], server: str) -> None:
    print()
    print(f"Requests of the native call by kind ({server}): as the proxy saw them, and as the server's log has them")
    header = f"{'operation':40} {'state':5}  {'proxy':40}  server's log"
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row.operation:40} {row.state:5}  {kinds_text(row.kinds):40}  {kinds_text(row.server_kinds)}")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    bench_s3_scale(int(sys.argv[1]) if len(sys.argv) > 1 else 1000, 20.0, 3)
