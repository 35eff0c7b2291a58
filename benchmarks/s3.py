"""The store on S3: moto's server on 127.0.0.1, behind a request-counting proxy."""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Callable, Iterator
from functools import partial
from typing import Any

import orjson
from checks import s3_equal
from report import Row, progress, size_label, speed_target
from stores import (
    DELETE_BASE,
    MISS_BASE,
    SAVE_NEW_BASE,
    SIDE_OFFSET,
    SIMULATION_TYPES,
    Store,
    call_fields,
    point_at,
    record_for,
    save_arguments,
)
from tessaline.core import runvault
from tessaline.models import StoredSimulationResult
from timing import Run, Settings, cycling, measure, prepared

from tests.support import reference

# ---------------------------------------------------------------------------
# The store on S3 (a local server on 127.0.0.1, behind a request-counting proxy)
# ---------------------------------------------------------------------------


def load_s3_stand() -> Any:
    # Part of the test support package, which stores.py put on the path.
    from tests.support import s3_stand

    return s3_stand


@contextlib.contextmanager
def s3_environment(endpoint: str, **settings: str) -> Iterator[None]:
    """The local S3 server's credentials and endpoint, and `settings`, in os.environ until the block ends."""
    saved = dict(os.environ)
    os.environ.update(load_s3_stand().credentials(), AWS_ENDPOINT_URL=endpoint, **settings)
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)


@contextlib.contextmanager
def s3_stand_with_bucket(server: str, bucket: str) -> Iterator[Any]:
    """A local S3 server (moto or radosgw) with `bucket`, its settings in os.environ, s3fs's instances fresh."""
    import boto3
    import s3fs

    with load_s3_stand().S3Stand(server) as stand, s3_environment(stand.endpoint):
        s3fs.S3FileSystem.clear_instance_cache()
        boto3.client("s3").create_bucket(Bucket=bucket)
        try:
            yield stand
        finally:
            s3fs.S3FileSystem.clear_instance_cache()


def bench_s3(size: int, cfg: Settings, rows: list[Row]) -> list[str]:
    """Times and request counts of the store operations on an s3:// root; returns what differed."""
    try:
        import boto3
        import s3fs
    except ImportError as error:
        return [f"S3 section skipped: {error} (install the test extra)"]
    from tessaline.settings import get_simulations_dir

    s3_stand = load_s3_stand()
    label = f"s3 {size_label(size)}"
    problems: list[str] = []
    with (
        s3_stand.S3Stand("moto") as stand,
        s3_environment(stand.endpoint, TESSALINE_SIMULATIONS_DIR="s3://tessaline-bench/simulations"),
    ):
        try:
            s3fs.S3FileSystem.clear_instance_cache()
            boto3.client("s3").create_bucket(Bucket="tessaline-bench")
            root = get_simulations_dir()
            progress(f"S3 store of {size} results: populating {root} (moto at {stand.endpoint})")
            started = time.perf_counter()
            store = Store(root, size)
            objects = {}
            for i in range(size):
                record = record_for(i, store.date(), store.pdk_name, store.version)
                store.ids.append(record["simulation_id"])
                key = (
                    f"{root.path}/{record['simulation_type']}/{record['component_name']}_{record['simulation_id']}.json"
                )
                objects[key] = orjson.dumps(record, option=orjson.OPT_INDENT_2)
            root.fs.pipe(objects)
            root.fs.invalidate_cache()
            progress(f"  populated in {time.perf_counter() - started:.1f} s")
            point_at(root)
            problems += [f"[{label}] {p}" for p in s3_equal(store)]
            s3_rows(store, stand, cfg, rows, label)
        finally:
            s3fs.S3FileSystem.clear_instance_cache()
    return problems


def s3_rows(store: Store, stand: Any, cfg: Settings, rows: list[Row], label: str) -> None:
    picks = [3 * ((k * 7919) % (store.size // 3)) + t for k in range(10) for t in range(3)]
    counters = {"native": 0, "reference": 0}
    modules = {"native": runvault, "reference": reference}

    def new_save(side: str) -> Callable[[], Any]:
        counters[side] += 1
        return partial(
            modules[side].save_simulation_result, **save_arguments(SAVE_NEW_BASE + SIDE_OFFSET[side] + counters[side])
        )

    def remove_saved(record: Any) -> None:
        store.path_of(record).unlink()

    def new_delete(side: str) -> Callable[[], Any]:
        counters[side] += 1
        i = DELETE_BASE + SIDE_OFFSET[side] + counters[side]
        record = record_for(i, store.date(), store.pdk_name, store.version)
        store.path_of(StoredSimulationResult.model_validate(record)).write_bytes(
            orjson.dumps(record, option=orjson.OPT_INDENT_2)
        )
        return partial(modules[side].delete_simulation_result, record["simulation_id"])

    # (operation, per side: (runner, one prepared call for counting, clean-up of its value))
    def calls(side: str, items: list[Callable[[], Any]]) -> tuple[Run, Callable[[], Callable[[], Any]], Any]:
        return cycling(items), lambda: items[0], None

    cases: list[tuple[str, Callable[[str], tuple[Run, Callable[[], Callable[[], Any]], Any]]]] = [
        (
            "find_simulation_result (hit)",
            lambda side: calls(side, [partial(modules[side].find_simulation_result, **call_fields(i)) for i in picks]),
        ),
        (
            "find_simulation_result (miss)",
            lambda side: calls(
                side, [partial(modules[side].find_simulation_result, **call_fields(MISS_BASE + k)) for k in range(3)]
            ),
        ),
        (
            "load_simulation_result (by ID)",
            lambda side: calls(side, [partial(modules[side].load_simulation_result, store.ids[i]) for i in picks]),
        ),
        ("list_simulation_results (no filter)", lambda side: calls(side, [modules[side].list_simulation_results])),
        (
            "save_simulation_result (new)",
            lambda side: (prepared(partial(new_save, side), remove_saved), partial(new_save, side), remove_saved),
        ),
        (
            "delete_simulation_result",
            lambda side: (prepared(partial(new_delete, side)), partial(new_delete, side), None),
        ),
    ]
    fs = store.root.fs
    for operation, make in cases:
        progress(f"  [{label}] {operation}")
        made = {side: make(side) for side in modules}
        requests: dict[str, dict[str, int]] = {"warm": {}, "cold": {}}
        for side, (_, one_call, cleanup) in made.items():
            for state in ("cold", "warm"):
                fs.invalidate_cache()
                if state == "warm":
                    value = one_call()()
                    if cleanup is not None:
                        cleanup(value)
                call = one_call()
                with stand.counting() as seen:
                    value = call()
                requests[state][side] = len(seen)
                if cleanup is not None:
                    cleanup(value)
        fs.invalidate_cache()
        timings = measure(
            {side: runner for side, (runner, _, _) in made.items()},
            cfg,
            unit=1 if operation.startswith(("list", "save", "delete")) else len(SIMULATION_TYPES),
        )
        row = Row(operation, label, timings["native"], timings["reference"])
        row.requests_warm = (requests["warm"]["native"], requests["warm"]["reference"])
        row.requests_cold = (requests["cold"]["native"], requests["cold"]["reference"])
        if operation == "find_simulation_result (hit)":
            speed_target(row, 1)
        rows.append(row)
