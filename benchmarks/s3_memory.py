"""Peak memory of a listing that meets large files, on S3 and on a local disk.

    python benchmarks/run.py --s3-memory [--s3-objects 8] [--s3-object-mb 50]

One type directory holds `objects` damaged result files of `object_mb` MB
each (a record cut short inside its result array, as a copy or a write broken
off would leave it): the listing reads each, fails to parse it and skips it
with a warning, so nothing it reads stays alive and its peak is what its
reads hold at once. The same files sit in a bucket of moto's S3 server on
127.0.0.1 and in a local folder. Each listing runs in a fresh interpreter,
after a warm-up listing of one small damaged file on the same kind of root
(imports, the S3 client's session); the figure is the growth of the
process's peak resident memory (ru_maxrss) during the measured listing, with
the warnings it logged. Nothing here asserts a figure.
"""

from __future__ import annotations

import gc
import json
import sys
import tempfile
from pathlib import Path
from typing import Any

BUCKET = "tessaline-memory"
TYPE = "circuit"
MB = 1 << 20


def damaged_file(size: int) -> bytes:
    """`size` bytes of a result file cut short inside its result array."""
    head = b'{\n  "component_name": "coupler",\n  "factory_name": "coupler",\n  "result": {\n    "o1@0,o2@0": [\n'
    number = b"      0.4999999999999999,\n"
    body = number * ((size - len(head)) // len(number) + 1)
    return (head + body)[:size]


def file_name(i: int) -> str:
    return f"coupler_{i:016x}.json"


def write_local(root: Path, objects: int, size: int) -> None:
    for folder, count, each in ((root / "store", objects, size), (root / "warm", 1, 1000)):
        (folder / TYPE).mkdir(parents=True)
        data = damaged_file(each)
        for i in range(count):
            (folder / TYPE / file_name(i)).write_bytes(data)


def write_bucket(client: Any, objects: int, size: int) -> None:
    client.create_bucket(Bucket=BUCKET)
    for prefix, count, each in (("store", objects, size), ("warm", 1, 1000)):
        data = damaged_file(each)
        for i in range(count):
            client.put_object(Bucket=BUCKET, Key=f"{prefix}/{TYPE}/{file_name(i)}", Body=data)


def child(root: str, warm: str) -> None:
    """In a fresh interpreter: a warm-up listing of `warm`, then the growth of
    the peak RSS during one listing of `root`; prints it as JSON."""
    from tessaline.core import runvault
    from timing import peak_rss_bytes

    class Warnings:
        count = 0

        def warning(self, text: object) -> None:
            self.count += 1

        def debug(self, text: object) -> None:
            pass

    def root_of(text: str) -> Any:
        if "://" in text:
            from upath import UPath

            return UPath(text)
        return Path(text)

    logger = Warnings()
    runvault.log = lambda: logger
    warm_root = root_of(warm)
    runvault.get_simulations_dir = lambda: warm_root
    runvault.list_simulation_results()
    measured_root = root_of(root)
    runvault.get_simulations_dir = lambda: measured_root
    logger.count = 0
    gc.collect()
    before = peak_rss_bytes()
    results = runvault.list_simulation_results()
    after = peak_rss_bytes()
    print(
        json.dumps(
            {
                "results": len(results),
                "warnings": logger.count,
                "peak_growth_bytes": after - before,
                "peak_bytes": after,
            }
        )
    )


def run_child(root: str, warm: str) -> dict[str, int]:
    from timing import run_fresh

    return run_fresh([sys.executable, str(Path(__file__).resolve()), "--child", root, warm])


def bench_s3_memory(objects: int, object_mb: float) -> dict[str, dict[str, int]]:
    from report import progress
    from s3 import load_s3_stand, s3_environment

    try:
        import boto3
    except ImportError as error:
        progress(f"S3 memory run skipped: {error} (install the test extra)")
        return {}
    size = int(object_mb * MB)
    figures = {}
    with tempfile.TemporaryDirectory(prefix="tessaline-bench-memory-") as local:
        progress(f"writing {objects} damaged files of {object_mb:g} MB to a local folder")
        write_local(Path(local), objects, size)
        figures["local"] = run_child(str(Path(local) / "store"), str(Path(local) / "warm"))
    with load_s3_stand().S3Stand("moto") as stand, s3_environment(stand.endpoint):
        progress(f"writing them to a bucket of the local S3 server ({stand.endpoint})")
        write_bucket(boto3.client("s3"), objects, size)
        figures["s3"] = run_child(f"s3://{BUCKET}/store", f"s3://{BUCKET}/warm")
    print()
    print(f"Peak memory of list_simulation_results() over {objects} damaged files of {object_mb:g} MB in one type")
    print("directory (growth of the peak RSS during the call, in a fresh interpreter after a warm-up listing):")
    print(f"{'root':8} {'peak growth':>12} {'peak RSS':>10} {'warnings':>9}")
    for root, seen in figures.items():
        print(
            f"{root:8} {seen['peak_growth_bytes'] / MB:9.0f} MB {seen['peak_bytes'] / MB:7.0f} MB {seen['warnings']:>9}"
        )
    return figures


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3])
