"""Side-by-side benchmark: the native modules against the plain-Python peer.

    python benchmarks/run.py [--sizes 1000,10000] [--with-100k] [--repeat N] [--quick] [--s3 | --s3-only]
    python benchmarks/run.py --s3-scale [--s3-size 1000] [--s3-latency-ms 20] [--s3-rounds 3] [--s3-server rgw]
    python benchmarks/run.py --s3-depth [--s3-server rgw] [--s3-size 300] [--s3-depth-latencies 20,100]
                             [--s3-rounds 3] [--s3-pool 50] [--s3-depth-only list] [--before OTHER_VENV/bin/python]
    python benchmarks/run.py --s3-memory [--s3-objects 8] [--s3-object-mb 50]
    python benchmarks/run.py --collector [--sizes 10000,100000] [--repeat N]
    python benchmarks/run.py --sweep [--sweep-workers 1,2,4] [--sweep-variants 240] [--sweep-simulate-ms 20]

In one process and one run, for each store size it fills a temporary store
with realistic records (10 component settings, 50 wavelengths, two 50-point
result arrays, three simulation types), then times every operation with
``tessaline.core.runvault`` / ``tessaline.core.errwatch`` and with
``tests/support/reference.py`` on that same store, interleaving the two.  It
prints one table: median time per call for each, the ratio reference/native,
and the target of each operation with whether this run meets it.  Peak memory
of a listing is measured in fresh subprocesses.  With ``--s3`` it also starts
moto's S3 server on 127.0.0.1 (behind a proxy that counts requests), fills a
bucket, and times the store operations on an ``s3://`` simulations directory,
with the number of requests each call makes.  Nothing here asserts a time:
the figures are printed, and what to make of them is up to the reader.

The parts live beside this entry point: ``stores.py`` makes the records and
the stores, ``timing.py`` measures, ``checks.py`` compares the two
implementations' results, ``report.py`` prints, ``s3.py`` is the S3 section,
``s3_scale.py`` the S3 run at scale behind an added round trip per request,
``s3_depth.py`` the requests and round trips one after another per operation,
``s3_memory.py`` the peak memory of a listing of large files on S3 and on disk,
``collector.py`` the listing with and without its full-collection hold,
``sweep.py`` the sweep of ``examples/cluster_sweep.py`` on a Dask cluster per
worker count.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path
from typing import Any

# The benchmark's own modules sit beside this file (stores.py reaches the
# plain-Python peer).
sys.path.insert(0, str(Path(__file__).resolve().parent))

from checks import check_equal_entries, check_equal_store  # noqa: E402
from collector import bench_collector  # noqa: E402
from report import Row, print_header, print_results, progress, size_label, speed_target  # noqa: E402
from s3 import bench_s3  # noqa: E402
from s3_depth import bench_s3_depth  # noqa: E402
from s3_memory import bench_s3_memory  # noqa: E402
from s3_scale import bench_s3_scale  # noqa: E402
from stores import (  # noqa: E402
    DELETE_BASE,
    FILTER_COMPONENT,
    MISS_BASE,
    SAVE_NEW_BASE,
    SIDE_OFFSET,
    SIMULATION_TYPES,
    TRACK_CONTEXT,
    Store,
    call_fields,
    enable_tracking,
    listing_floor,
    listing_floor_held,
    point_at,
    raised_error,
    save_arguments,
    silence_logging,
)
from sweep import bench_sweep  # noqa: E402
from tessaline.core import errwatch, runvault  # noqa: E402
from timing import (  # noqa: E402
    Listing,
    Run,
    Settings,
    Timing,
    cycling,
    measure,
    measure_memory,
    memory_child,
    prepared,
)

from tests.support import reference  # noqa: E402


def bench_store(store: Store, cfg: Settings, rows: list[Row]) -> None:
    label = size_label(store.size)
    ten_k = ("10k",)

    def pair(native: Run, ref: Run, operation: str) -> Row:
        progress(f"  [{label}] {operation}")
        timings = measure({"native": native, "reference": ref}, cfg, unit=len(SIMULATION_TYPES))
        row = Row(operation, label, timings["native"], timings["reference"])
        rows.append(row)
        return row

    # Hits and loads cycle through records of the three types in turn (record i
    # is of type i % 3), spread over the store and its component names.
    picks = [3 * ((k * 7919) % (store.size // 3)) + t for k in range(10) for t in range(3)]
    hit_fields = [call_fields(i) for i in picks]
    row = pair(
        cycling([partial(runvault.find_simulation_result, **f) for f in hit_fields]),
        cycling([partial(reference.find_simulation_result, **f) for f in hit_fields]),
        "find_simulation_result (hit)",
    )
    speed_target(row, 30, ten_k)

    miss_fields = [call_fields(MISS_BASE + k) for k in range(3)]
    row = pair(
        cycling([partial(runvault.find_simulation_result, **f) for f in miss_fields]),
        cycling([partial(reference.find_simulation_result, **f) for f in miss_fields]),
        "find_simulation_result (miss)",
    )
    speed_target(row, 8, ten_k)

    row = pair(
        cycling([partial(runvault.load_simulation_result, store.ids[i]) for i in picks]),
        cycling([partial(reference.load_simulation_result, store.ids[i]) for i in picks]),
        "load_simulation_result (by ID)",
    )
    speed_target(row, 10, ten_k)

    for operation, kwargs in (
        ("list_simulation_results (no filter)", {}),
        ("list_simulation_results (component filter)", {"component_name": FILTER_COMPONENT}),
    ):
        bench_listing(store, cfg, rows, operation, kwargs)

    counters = {"native": 0, "reference": 0}

    def new_save(module: Any, side: str) -> Callable[[], Any]:
        counters[side] += 1
        return partial(
            module.save_simulation_result, **save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + counters[side])
        )

    def remove_saved(record: Any) -> None:
        store.path_of(record).unlink()

    row = pair(
        prepared(partial(new_save, runvault, "native"), remove_saved),
        prepared(partial(new_save, reference, "reference"), remove_saved),
        "save_simulation_result (new)",
    )
    speed_target(row, 1)

    overwrite = save_arguments(5)
    row = pair(
        cycling([partial(runvault.save_simulation_result, **overwrite)]),
        cycling([partial(reference.save_simulation_result, **overwrite)]),
        "save_simulation_result (overwrite)",
    )
    speed_target(row, 1)

    def new_delete(module: Any, side: str) -> Callable[[], Any]:
        counters[side] += 1
        sid = store.add(DELETE_BASE + SIDE_OFFSET[side] + counters[side])
        return partial(module.delete_simulation_result, sid)

    pair(
        prepared(partial(new_delete, runvault, "native")),
        prepared(partial(new_delete, reference, "reference")),
        "delete_simulation_result",
    )


# Reference / native for the unfiltered listing, per store size.
LISTING_TARGETS = {"10k": 1.6, "100k": 1.7}


def bench_listing(store: Store, cfg: Settings, rows: list[Row], operation: str, kwargs: dict[str, Any]) -> None:
    """One listing row, with its floor and the collector's share of each call.

    The unfiltered listing keeps every record, so it is the one whose full
    collections the native side holds off: it also gets both calls timed
    until the collections they leave due have run (the native one leaves one
    full collection due when it held any off), and the floor with full
    collections held off the same way (what the native listing cannot go below).
    """
    label = size_label(store.size)
    progress(f"  [{label}] {operation}")
    listings = {
        "native": Listing(partial(runvault.list_simulation_results, **kwargs)),
        "reference": Listing(partial(reference.list_simulation_results, **kwargs)),
        "floor": Listing(partial(listing_floor, store.root, **kwargs)),
    }
    if not kwargs:
        listings["native, settled"] = Listing(partial(runvault.list_simulation_results), settle=True)
        listings["reference, settled"] = Listing(partial(reference.list_simulation_results), settle=True)
        listings["floor, held"] = Listing(partial(listing_floor_held, store.root))
    timings = measure(listings, cfg)
    shares = {name: listing.collector_share for name, listing in listings.items()}

    row = Row(operation, label, timings["native"], timings["reference"])
    row.collector_share = (shares["native"], shares["reference"])
    floor = timings["floor"]
    native_vs_floor = row.native.median_ns / floor.median_ns
    ref_vs_floor = row.ref.median_ns / floor.median_ns
    verdicts = []
    targets = []
    if not kwargs and label in LISTING_TARGETS:
        speed_target(row, LISTING_TARGETS[label])
        targets.append(row.target)
        verdicts.append(row.verdict)
    if label == "10k":
        targets.append("<= 1.05x floor")
        verdicts.append("met" if native_vs_floor <= 1.05 else "NOT met")
    row.target = "; ".join(targets) or "-"
    row.verdict = "; ".join([*verdicts, f"nat {native_vs_floor:.2f}x / ref {ref_vs_floor:.2f}x floor"])
    rows.append(row)
    if not kwargs:
        settled = Row(
            "  each + the collections it leaves due", label, timings["native, settled"], timings["reference, settled"]
        )
        settled.collector_share = (shares["native, settled"], shares["reference, settled"])
        rows.append(settled)
    its_floor = "  its floor (scandir+read+loads+validate" + (", keep matches)" if kwargs else ")")
    floor_row = Row(its_floor, label, None, floor, "(plain loop)", "-")
    floor_row.collector_share = (None, shares["floor"])
    rows.append(floor_row)
    if not kwargs:
        held = timings["floor, held"]
        held_row = Row("  its floor, full collections held off", label, None, held, "(plain loop)")
        held_row.verdict = f"nat {row.native.median_ns / held.median_ns:.2f}x this"
        held_row.collector_share = (None, shares["floor, held"])
        rows.append(held_row)


def bench_client(cfg: Settings, rows: list[Row]) -> None:
    enable_tracking()
    error = raised_error()
    cases = (
        ("track_warning", lambda m: partial(m.track_warning, "sweep point reused a stale mesh", TRACK_CONTEXT), 3),
        ("track_error (text)", lambda m: partial(m.track_error, "disk full", TRACK_CONTEXT), 3),
        ("track_error (raised exception)", lambda m: partial(m.track_error, error, TRACK_CONTEXT), 1.2),
    )
    for operation, make, at_least in cases:
        progress(f"  [-] {operation}")
        timings = measure(
            {
                "native": cycling([make(errwatch)], after=errwatch._buffer.clear),
                "reference": cycling([make(reference)], after=reference._buffer.clear),
            },
            cfg,
        )
        row = Row(operation, "-", timings["native"], timings["reference"])
        speed_target(row, at_least)
        rows.append(row)


def bench_identity(cfg: Settings, rows: list[Row]) -> None:
    progress("  [-] _compute_simulation_id")
    fields = [call_fields(k) for k in range(20)]
    timings = measure(
        {
            "native": cycling([partial(runvault._compute_simulation_id, **f) for f in fields]),
            "reference": cycling([partial(reference.compute_simulation_id, **f) for f in fields]),
        },
        cfg,
    )
    row = Row("_compute_simulation_id", "-", timings["native"], timings["reference"])
    speed_target(row, 3)
    rows.append(row)


def run_collector(sizes: list[int], repeat: int | None) -> None:
    with tempfile.TemporaryDirectory(prefix="tessaline-bench-") as tmp:
        for size in sizes:
            store = Store(Path(tmp) / f"store-{size}", size)
            progress(f"store of {size} results: populating in {store.root}")
            progress(f"  populated in {store.populate():.1f} s")
            point_at(store.root)
            rounds = repeat or (15 if size <= 10_000 else 7)
            print("\n".join(bench_collector(store.root, size, rounds)), flush=True)
            shutil.rmtree(store.root)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sizes", default=None, help="comma-separated store sizes (default 1000,10000; 1000 with --quick)"
    )
    parser.add_argument(
        "--with-100k",
        action="store_true",
        help="also run a store of 100,000 results (about 0.8 GB on disk, several more minutes)",
    )
    parser.add_argument(
        "--repeat",
        type=int,
        default=None,
        help="rounds (samples) for millisecond-scale operations (default 21, 5 with --quick); "
        "microsecond-scale ones take max(N, 60) batches (max(N, 10) with --quick)",
    )
    parser.add_argument("--quick", action="store_true", help="a fast smoke run: small store, few rounds")
    parser.add_argument(
        "--s3",
        action="store_true",
        help="also run the store on S3: moto's server on 127.0.0.1, started and stopped here (needs the test extra)",
    )
    parser.add_argument("--s3-only", action="store_true", help="run only the S3 section")
    parser.add_argument("--s3-size", type=int, default=None, help="results in the S3 store (default 1000)")
    parser.add_argument(
        "--s3-scale",
        action="store_true",
        help="run only the S3 scale section: every store operation behind an added latency per request",
    )
    parser.add_argument("--s3-latency-ms", type=float, default=20.0, help="latency added to each S3 request (20)")
    parser.add_argument("--s3-rounds", type=int, default=3, help="interleaved rounds per operation and state (3)")
    parser.add_argument(
        "--s3-server",
        choices=("moto", "rgw"),
        default="moto",
        help="the S3 server of --s3-scale, --s3-depth and --sweep: moto's mock, or Ceph's radosgw "
        "(tools/s3_stand.py; default moto)",
    )
    parser.add_argument(
        "--s3-depth",
        action="store_true",
        help="run only the S3 round trips: per operation, the requests and their depth from the proxy's timeline, "
        "native and reference, at each of --s3-depth-latencies (with --s3-size results; default 300 here)",
    )
    parser.add_argument("--s3-depth-latencies", default="20,100", help="latencies of --s3-depth, in ms (20,100)")
    parser.add_argument(
        "--s3-pool", type=int, default=None, help="s3fs's connection pool in --s3-depth (FSSPEC_S3; default s3fs's 10)"
    )
    parser.add_argument(
        "--before",
        metavar="PYTHON",
        help="--s3-depth: also run it with this interpreter's installed build (a child process), side by side",
    )
    parser.add_argument(
        "--s3-depth-only", metavar="OPERATION", help="--s3-depth: only the operations whose name starts so ('list')"
    )
    parser.add_argument("--s3-depth-json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument(
        "--s3-memory",
        action="store_true",
        help="run only the peak memory of a listing of large damaged files, on S3 and on a local folder",
    )
    parser.add_argument("--s3-objects", type=int, default=8, help="files in the --s3-memory listing (8)")
    parser.add_argument("--s3-object-mb", type=float, default=50.0, help="MB of each of those files (50)")
    parser.add_argument(
        "--collector",
        action="store_true",
        help="run only the unfiltered listing with and without its full-collection hold, in thread CPU time "
        "(sizes default 10000,100000; rounds default 15, 7 above 10,000 results)",
    )
    parser.add_argument(
        "--sweep",
        action="store_true",
        help="run only the sweep of examples/cluster_sweep.py on a Dask LocalCluster, per worker count, "
        "on a local folder and on S3 (with --s3-latency-ms)",
    )
    parser.add_argument("--sweep-workers", default="1,2,4", help="worker processes, comma-separated (1,2,4)")
    parser.add_argument("--sweep-variants", type=int, default=240, help="tasks of the sweep (240)")
    parser.add_argument("--sweep-simulate-ms", type=float, default=20.0, help="time of one simulation (20 ms)")
    parser.add_argument("--memory-child", choices=("native", "reference"), help=argparse.SUPPRESS)
    parser.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.memory_child:
        memory_child(args.memory_child, args.store)
        return 0
    if args.s3_depth:
        silence_logging()
        if args.s3_pool is not None:
            pool = {"config_kwargs": {"max_pool_connections": args.s3_pool}}
            os.environ["FSSPEC_S3"] = json.dumps(pool)  # for a --before child, whose fsspec reads it at import
            import fsspec.config

            fsspec.config.conf.setdefault("s3", {}).update(pool)
        latencies = [float(ms) for ms in args.s3_depth_latencies.split(",") if ms.strip()]
        bench_s3_depth(
            args.s3_server,
            args.s3_size or 300,
            latencies,
            args.s3_rounds,
            args.before,
            as_child=args.s3_depth_json,
            only=args.s3_depth_only,
        )
        return 0
    if args.s3_size is None:
        args.s3_size = 1000
    if args.s3_scale:
        silence_logging()
        bench_s3_scale(args.s3_size, args.s3_latency_ms, args.s3_rounds, args.s3_server)
        return 0
    if args.sweep:
        silence_logging()
        workers = [int(n) for n in args.sweep_workers.split(",") if n.strip()]
        bench_sweep(workers, args.sweep_variants, args.sweep_simulate_ms, args.s3_latency_ms, args.s3_server)
        return 0
    if args.s3_memory:
        bench_s3_memory(args.s3_objects, args.s3_object_mb)
        return 0
    if args.collector:
        silence_logging()
        print_header(quick=False)
        run_collector([int(s) for s in (args.sizes or "10000,100000").split(",") if s.strip()], args.repeat)
        return 0
    sizes = [int(s) for s in (args.sizes or ("1000" if args.quick else "1000,10000")).split(",") if s.strip()]
    if args.with_100k and 100_000 not in sizes:
        sizes.append(100_000)
    if args.s3_only:
        sizes = []
    cfg = Settings(args.quick, args.repeat)
    silence_logging()
    started = time.perf_counter()

    print_header(args.quick)

    rows: list[Row] = []
    problems: list[str] = []
    memory: dict[str, dict[str, int]] | None = None
    memory_size = 10_000 if 10_000 in sizes else max(sizes, default=0)
    hit_by_size: dict[int, Timing] = {}
    s3_table: list[Row] = []

    if not args.s3_only:
        progress("store-independent operations")
        bench_identity(cfg, rows)
        bench_client(cfg, rows)
        problems += check_equal_entries()

    with tempfile.TemporaryDirectory(prefix="tessaline-bench-") as tmp:
        for size in sizes:
            store = Store(Path(tmp) / f"store-{size}", size)
            progress(f"store of {size} results: populating in {store.root}")
            seconds = store.populate()
            progress(f"  populated in {seconds:.1f} s")
            point_at(store.root)
            problems += [f"[{size_label(size)}] {p}" for p in check_equal_store(store)]
            bench_store(store, cfg, rows)
            hit_by_size[size] = next(
                r.native
                for r in rows
                if r.size == size_label(size) and r.operation.startswith("find_simulation_result (hit")
            )
            if size == memory_size:
                progress(f"  peak memory of listing {size} results (fresh subprocesses)")
                memory = measure_memory(store.root)
            shutil.rmtree(store.root)

    if args.s3 or args.s3_only:
        problems += bench_s3(args.s3_size, cfg, s3_table)

    print_results(rows, s3_table, hit_by_size, memory, memory_size, problems, started)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
