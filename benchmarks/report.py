"""What the benchmark prints: the table of rows, its cells, and progress lines."""

from __future__ import annotations

import os
import platform
import sys
import time

import orjson
import pydantic
from tessaline.core import errwatch, runvault
from timing import Timing

# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------


def fmt_time(ns: float | None) -> str:
    if ns is None:
        return "-"
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.1f} us"
    if ns < 1_000_000_000:
        return f"{ns / 1_000_000:.2f} ms"
    return f"{ns / 1_000_000_000:.2f} s"


def fmt_bytes(n: float) -> str:
    return f"{n / (1 << 20):.1f} MiB"


class Row:
    def __init__(
        self,
        operation: str,
        size: str,
        native: Timing | None,
        ref: Timing | None,
        target: str = "-",
        verdict: str = "-",
    ) -> None:
        self.operation, self.size, self.native, self.ref = operation, size, native, ref
        self.target, self.verdict = target, verdict
        # Requests per call on an object store, (native, reference), with the
        # listing cache warm and cold.
        self.requests_warm: tuple[int, int] | None = None
        self.requests_cold: tuple[int, int] | None = None
        # The part of a call the garbage collector took, (native, reference).
        self.collector_share: tuple[float | None, float | None] | None = None

    @property
    def ratio(self) -> float | None:
        if self.native is None or self.ref is None or self.native.median_ns <= 0:
            return None
        return self.ref.median_ns / self.native.median_ns


def speed_target(row: Row, at_least: float, sizes: tuple[str, ...] | None = None) -> None:
    if sizes is not None and row.size not in sizes:
        return
    row.target = f">= {at_least:g}x" if at_least != 1 else "no slower"
    ratio = row.ratio
    row.verdict = "-" if ratio is None else ("met" if ratio >= at_least else "NOT met")


def fmt_share(share: float | None) -> str:
    return "-" if share is None else f"{100 * share:.0f}%"


def print_table(rows: list[Row]) -> None:
    with_requests = any(row.requests_warm is not None for row in rows)
    with_collector = any(row.collector_share is not None for row in rows)
    header = (
        "operation",
        "store",
        "native",
        "reference",
        "ref/nat",
        "calls n/r",
        *(("requests n/r warm", "cold") if with_requests else ()),
        *(("GC share n/r",) if with_collector else ()),
        "target",
        "this run",
    )
    table = [header]
    for row in rows:
        ratio = row.ratio
        calls = "-" if row.native is None or row.ref is None else f"{row.native.calls}/{row.ref.calls}"
        requests = (
            tuple("-" if pair is None else f"{pair[0]}/{pair[1]}" for pair in (row.requests_warm, row.requests_cold))
            if with_requests
            else ()
        )
        collector = (
            ("-" if row.collector_share is None else "/".join(fmt_share(s) for s in row.collector_share),)
            if with_collector
            else ()
        )
        table.append(
            (
                row.operation,
                row.size,
                fmt_time(row.native and row.native.median_ns),
                fmt_time(row.ref and row.ref.median_ns),
                "-" if ratio is None else f"{ratio:.2f}x",
                calls,
                *requests,
                *collector,
                row.target,
                row.verdict,
            )
        )
    widths = [max(len(r[c]) for r in table) for c in range(len(header))]
    align = [
        "<",
        ">",
        ">",
        ">",
        ">",
        ">",
        *((">", ">") if with_requests else ()),
        *((">",) if with_collector else ()),
        "<",
        "<",
    ]
    for n, r in enumerate(table):
        print("  ".join(f"{cell:{a}{w}}" for cell, a, w in zip(r, align, widths, strict=False)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def size_label(size: int) -> str:
    return f"{size // 1000}k" if size % 1000 == 0 else str(size)


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def print_header(quick: bool) -> None:
    print(f"tessaline benchmark: native modules vs plain Python ({'quick' if quick else 'full'} run)")
    print(
        f"  Python {platform.python_version()} on {platform.system()} {platform.release()}, "
        f"{os.cpu_count()} CPUs; pydantic {pydantic.VERSION}, orjson {orjson.__version__}"
    )
    print(f"  load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  runvault: {runvault.__file__}")
    print(f"  errwatch: {errwatch.__file__}")


def print_results(
    rows: list[Row],
    s3_table: list[Row],
    hit_by_size: dict[int, Timing],
    memory: dict[str, dict[str, int]] | None,
    memory_size: int,
    problems: list[str],
    started: float,
) -> None:
    print()
    print("Median time per call; ratio = reference / native (higher is better for native).")
    if rows:
        print("Targets apply at the store size the issue names (10k); ID, save and tracking rows apply at any size.")
        print()
        print_table(rows)
    if s3_table:
        print()
        print("The store on S3 (moto's server on 127.0.0.1, one shared s3fs filesystem): requests per call as the")
        print("server saw them, native/reference, with the listing cache warm (after one call of the same kind)")
        print("and cold (right after invalidate_cache()); times are with the cache as the timed loop leaves it.")
        print()
        print_table(s3_table)

    print()
    print("How each operation is driven (the same way for both):")
    print("  hit / load: cycle through 30 stored records, one of each simulation type in turn; miss: identities")
    print("  never stored (every type directory is scanned); save (new): a new identity per call, its file removed")
    print("  untimed afterwards; save (overwrite): one stored identity again and again; delete: a file written")
    print("  untimed just before each call; listing floor: os.scandir + open/read + orjson.loads + model_validate")
    print("  in a plain loop, no sort; tracking: entries go to the buffer (cleared untimed between batches, never")
    print("  flushed, no network). Listings: after each call its records are dropped and one full collection")
    print("  runs untimed, so no listing pays for a collection another one left due; 'each + the collections")
    print("  it leaves due' goes on timing, the records still alive, with small allocations until the collector")
    print("  next collects more than its youngest generation (a full collection, when one is due). GC share:")
    print("  the part of the timed calls spent in collections (gc.callbacks), native/reference.")
    print()
    if 1_000 in hit_by_size and 100_000 in hit_by_size:
        growth = hit_by_size[100_000].median_ns / hit_by_size[1_000].median_ns
        print(
            f"find_simulation_result (hit), native, 100k vs 1k: {growth:.2f}x "
            f"(target <= 1.5x): {'met' if growth <= 1.5 else 'NOT met'}"
        )
    else:
        print("find_simulation_result (hit), native, 100k vs 1k: not measured (needs sizes 1000 and --with-100k)")

    if memory is not None:
        print()
        print(
            f"Peak memory of list_simulation_results() over {memory['native']['count']} results "
            f"(fresh subprocess each, after a warm-up listing):"
        )
        print(f"  {'':<10}  {'peak RSS delta':>15}  {'tracemalloc peak':>17}")
        for implementation in ("native", "reference"):
            m = memory[implementation]
            print(
                f"  {implementation:<10}  {fmt_bytes(m['rss_delta_bytes']):>15}"
                f"  {fmt_bytes(m['traced_peak_bytes']):>17}"
            )
        verdicts = []
        for key, what in (("rss_delta_bytes", "RSS"), ("traced_peak_bytes", "tracemalloc")):
            ref = memory["reference"][key]
            ratio = memory["native"][key] / ref if ref else float("nan")
            verdicts.append(f"{what} {ratio:.2f}x ({'met' if ratio <= 1.1 else 'NOT met'})")
        label = "" if memory_size == 10_000 else f" (measured at {memory_size} results, not 10,000)"
        print(f"  native / reference (target <= 1.1x): {', '.join(verdicts)}{label}")

    print()
    if problems:
        print("Results native vs reference: DIFFERENCES FOUND")
        for p in problems:
            print(f"  - {p}")
    else:
        print(
            "Results native vs reference: equal (IDs, find hit/miss, loaded records, listings and their order, "
            "saved files and records apart from the date, delete results, log entries apart from 'date')."
        )
    print(
        f"\nTotal time {time.perf_counter() - started:.0f} s; "
        f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}."
    )
