"""The client's delivery against hostile intakes: time and memory of shutdown(), per twin.

    python benchmarks/delivery.py [--quick]

Each case runs in a fresh interpreter against a local intake on 127.0.0.1
(tests/support/intake_stand.py) that misbehaves in one way, once with the plain post
(the module's httpx rebound to another object, which is exactly the delivery
as it was before it had a deadline) and once on the genuine httpx. The child
first sends one batch to a well-behaved intake, so that imports and TLS set-up
are paid for, then buffers one entry and calls shutdown(), as often as the case
says. It reports how long the slowest shutdown() took, how far the process's
peak resident memory rose over those calls, and how much more it holds after
them. Nothing here asserts anything: the figures are printed.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]

# (label, intake stand options, shutdown() calls)
CASES = [
    (
        "drips headers: 10 bytes, one per 2 s, then the rest",
        {"behaviour": "drips headers", "interval": 2.0, "drip_bytes": 10},
        1,
    ),
    ("drips headers, one byte per 0.5 s (stand gives up at 30 s)", {"behaviour": "drips headers", "lasts": 30.0}, 1),
    ("never answers", {"behaviour": "never answers"}, 1),
    ("stalls mid-body", {"behaviour": "stalls mid-body"}, 1),
    ("drips the body, one byte per 0.5 s (stand gives up at 30 s)", {"behaviour": "drips the body", "lasts": 30.0}, 1),
    ("answers 200 MB", {"behaviour": "answers 200 MB"}, 1),
    ("answers 200 MB, 4 batches", {"behaviour": "answers 200 MB"}, 4),
]
QUICK = {"drips headers: 10 bytes, one per 2 s, then the rest", "answers 200 MB"}
TWINS = {"plain": "plain post (before)", "genuine": "genuine httpx (now)"}


def resident_mb() -> float | None:
    """The process's resident memory now, where the system says (Linux)."""
    if not os.path.exists("/proc/self/statm"):
        return None
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb() -> float:
    """The process's peak resident memory so far (ru_maxrss: bytes on macOS, kilobytes elsewhere)."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (2**20 if sys.platform == "darwin" else 1024)


def measure(options: dict, calls: int, twin: str) -> dict:
    """One case, in this process: meant for a fresh interpreter, whose peak memory it reads."""
    import types

    import httpx
    from tessaline.core import errwatch

    sys.path.insert(0, str(REPOSITORY))
    from tests.support.intake_stand import IntakeStand

    if twin == "plain":
        errwatch.httpx = types.SimpleNamespace(Client=httpx.Client)
    with IntakeStand("answers") as warm:
        errwatch.INTAKE_URL = warm.url
        errwatch._buffer.append({"message": "warm-up"})
        errwatch.shutdown()
    with IntakeStand(**options) as stand:
        errwatch.INTAKE_URL = stand.url
        peak_before, resident_before, slowest = peak_mb(), resident_mb(), 0.0
        for n in range(calls):
            errwatch._buffer.append({"message": f"batch {n}"})
            started = time.monotonic()
            errwatch.shutdown()
            slowest = max(slowest, time.monotonic() - started)
        resident_after = resident_mb()
        return {
            "seconds": slowest,
            "peak_mb": peak_mb() - peak_before,
            "after_mb": None if resident_after is None else resident_after - resident_before,
            "received": len(stand.requests),
        }


def run_case(options: dict, calls: int, twin: str) -> dict:
    """measure() in a fresh interpreter, without the TESSALINE_ settings of this one."""
    out = subprocess.run(
        [sys.executable, "-P", __file__, "--measure", json.dumps([options, calls, twin])],
        capture_output=True,
        text=True,
        timeout=600,
        env={k: v for k, v in os.environ.items() if not k.startswith("TESSALINE_")},
    )
    if out.returncode != 0:
        raise SystemExit(f"the child failed:\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])


def megabytes(value: float | None) -> str:
    return "n/a" if value is None else f"{value:+.0f} MB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="only the 2-s drip and one 200 MB answer")
    parser.add_argument("--measure", help=argparse.SUPPRESS)  # one case, in the child: [options, calls, twin]
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(*json.loads(args.measure))))
        return
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} ({os.cpu_count()} CPUs)")
    print(f"{'case':<62} {'twin':<22} {'shutdown()':>11} {'peak RSS':>10} {'RSS after':>10}")
    for label, options, calls in CASES:
        if args.quick and label not in QUICK:
            continue
        for twin, twin_label in TWINS.items():
            figures = run_case(options, calls, twin)
            print(
                f"{label:<62} {twin_label:<22} {figures['seconds']:>9.2f} s {megabytes(figures['peak_mb']):>10}"
                f" {megabytes(figures['after_mb']):>10}",
                flush=True,
            )
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
