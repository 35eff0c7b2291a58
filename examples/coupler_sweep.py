"""Sweep a toy directional coupler and use the result store as a cache.

The first pass misses every point, "simulates" it and saves the result; the
second pass finds every point in the store. Then, if the error-tracking client
is built, it reports a caught error and a warning to a local stand-in intake
and shows what arrived.

    python examples/coupler_sweep.py [--simulations-dir DIR] [--solve-time SECONDS]

By default the results go to a fresh temporary directory that is removed at the
end; pass --simulations-dir to keep them somewhere (never the home directory
unless you ask for it).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import threading
import time
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

GAPS_UM = [0.15, 0.20, 0.25, 0.30, 0.35, 0.40]
LENGTHS_UM = [5.0, 10.0, 15.0, 20.0, 25.0]
WAVELENGTHS_UM = [1.50 + 0.1 * i / 49 for i in range(50)]

MODEL_PARAMETERS = {
    "model": "toy_coupler",
    "kappa0_per_um": 0.12,  # coupling coefficient at zero gap and 1.55 um
    "decay_um": 0.11,  # evanescent decay length of the coupling with the gap
    "dispersion": 1.8,  # coupling grows with the wavelength as (wl / 1.55) ** dispersion
    "loss_db_per_cm": 2.0,
}


# --------------------------------------------------------------------------
# The toy model
# --------------------------------------------------------------------------


def simulate_coupler(gap_um: float, length_um: float, p: dict) -> dict[str, list[float]]:
    """Cross- and through-port power of a lossy directional coupler (coupled-mode theory)."""
    if gap_um <= 0:
        raise ValueError(f"gap must be positive, got {gap_um} um")
    loss = 10 ** (-p["loss_db_per_cm"] * length_um * 1e-4 / 10)
    cross, through = [], []
    for wl in WAVELENGTHS_UM:
        kappa = p["kappa0_per_um"] * math.exp(-gap_um / p["decay_um"]) * (wl / 1.55) ** p["dispersion"]
        coupled = math.sin(kappa * length_um) ** 2
        cross.append(round(loss * coupled, 6))
        through.append(round(loss * (1 - coupled), 6))
    return {"o1@0,o4@0": cross, "o1@0,o3@0": through}


# --------------------------------------------------------------------------
# The sweep, with the store as a cache
# --------------------------------------------------------------------------


class Progress:
    """One updating line on a terminal, a plain line every ten points otherwise."""

    def __init__(self, label: str, total: int) -> None:
        self.label, self.total = label, total
        self.tty = sys.stdout.isatty()

    def update(self, done: int, misses: int, hits: int) -> None:
        if self.tty:
            width = 30
            bar = "#" * (width * done // self.total)
            print(
                f"\r  {self.label} [{bar:<{width}}] {done:>2}/{self.total}  misses {misses:>2}  hits {hits:>2}",
                end="",
                flush=True,
            )
            if done == self.total:
                print()
        elif done % 10 == 0 or done == self.total:
            print(f"  {self.label}: {done}/{self.total} points, {misses} misses, {hits} hits", flush=True)


def sweep(runvault, hyperparameters, label: str, solve_time: float) -> dict:
    """Run every (gap, length) point once, through the cache. Returns the pass's counts."""
    points = [(gap, length) for gap in GAPS_UM for length in LENGTHS_UM]
    progress = Progress(label, len(points))
    misses = hits = 0
    started = time.perf_counter()
    for done, (gap, length) in enumerate(points, start=1):
        identity = {
            "component_name": f"coupler_gap{gap:.2f}_len{length:g}",
            "factory_name": "coupler",
            "component_settings": {"gap_um": gap, "length_um": length},
            "model_parameters": dict(MODEL_PARAMETERS),
            "hyperparameters": hyperparameters,
            "simulation_type": "circuit",
        }
        if runvault.find_simulation_result(**identity) is not None:
            hits += 1
        else:
            misses += 1
            t0 = time.perf_counter()
            result = simulate_coupler(gap, length, MODEL_PARAMETERS)
            time.sleep(solve_time)  # stands in for a real solver's run time
            runvault.save_simulation_result(
                **identity,
                result=result,
                wavelengths=list(WAVELENGTHS_UM),
                execution_time_seconds=time.perf_counter() - t0,
            )
        progress.update(done, misses, hits)
    return {
        "points": len(points),
        "misses": misses,
        "hits": hits,
        "seconds": time.perf_counter() - started,
    }


def print_table(rows: list[dict]) -> None:
    print()
    print(f"  {'pass':<6}{'points':>7}{'misses':>8}{'hits':>6}{'time':>10}")
    for number, row in enumerate(rows, start=1):
        print(f"  {number:<6}{row['points']:>7}{row['misses']:>8}{row['hits']:>6}{row['seconds']:>9.3f} s")


def print_newest(runvault, count: int = 5) -> None:
    newest = runvault.list_simulation_results()[:count]
    print(f"\nNewest {len(newest)} stored results:")
    print(f"  {'component':<24}{'id':<18}date")
    for record in newest:
        print(f"  {record.component_name:<24}{record.simulation_id:<18}{record.simulation_date}")


# --------------------------------------------------------------------------
# The error-tracking client against a local intake
# --------------------------------------------------------------------------


class LocalIntake:
    """A stand-in for the logs intake on 127.0.0.1 that keeps every JSON body it gets."""

    def __init__(self) -> None:
        self.bodies: list = []
        intake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                intake.bodies.append(json.loads(self.rfile.read(length) or b"null"))
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args) -> None:
                # The default would print the request line, and its query carries the client token.
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/v2/logs"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait_for(self, count: int, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while len(self.bodies) < count and time.monotonic() < deadline:
            time.sleep(0.02)

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def client_demo() -> None:
    print("\nError-tracking client")
    try:
        from tessaline.core import errwatch
    except ImportError:
        print("  tessaline.core.errwatch is not built yet: the client part is skipped.")
        return

    # Keep every request on this machine: no proxies, and the intake override
    # setting points at the local intake (plain http is accepted for 127.0.0.1).
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)

    intake = LocalIntake()
    print(f"  local intake listening on {intake.url}")
    os.environ["TESSALINE_ERRWATCH_INTAKE_URL"] = intake.url
    try:
        # init warns about an override it refuses and keeps the built-in intake;
        # here that would mean leaving this machine, so a refusal stops the demo.
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            errwatch.init()
        print(f"  init took the intake from TESSALINE_ERRWATCH_INTAKE_URL: {errwatch.INTAKE_URL}")

        try:
            simulate_coupler(-0.1, 10.0, MODEL_PARAMETERS)
        except ValueError as exc:
            errwatch.track_error(exc, {"component": "coupler", "gap_um": -0.1})
        errwatch.track_warning(
            "coupler longer than one full power transfer",
            {"component": "coupler", "length_um": 250.0},
        )
        errwatch.shutdown()  # sends the buffered entries as one batch
        intake.wait_for(1)
    finally:
        intake.close()

    entries = [entry for body in intake.bodies for entry in (body or [])]
    print(f"  the intake received {len(intake.bodies)} request(s) with {len(entries)} entries:")
    for entry in entries:
        kind = (entry.get("error") or {}).get("kind", "-")
        keys = ", ".join(entry.get("context", {}))
        print(f"    {entry.get('status', '?'):<6} {entry.get('message')!r}")
        print(f"           error kind: {kind}; context keys: {keys}")


# --------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--simulations-dir", type=Path, help="where to store results (default: a fresh temporary directory)"
    )
    parser.add_argument(
        "--solve-time", type=float, default=0.02, help="pretend each solve takes this long, in seconds (default 0.02)"
    )
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tessaline-demo-") as scratch:
        simulations_dir = (args.simulations_dir or Path(scratch) / "simulations").resolve()
        # The host settings read this at every call, so the store follows it.
        os.environ["TESSALINE_SIMULATIONS_DIR"] = str(simulations_dir)

        from tessaline.core import runvault
        from tessaline.models import SimulationHyperparameters

        hyperparameters = SimulationHyperparameters(
            points=len(WAVELENGTHS_UM), wl_min_um=WAVELENGTHS_UM[0], wl_max_um=WAVELENGTHS_UM[-1]
        )
        print(f"Coupler sweep: {len(GAPS_UM)} gaps x {len(LENGTHS_UM)} lengths, {len(WAVELENGTHS_UM)} wavelengths each")
        print(f"Results stored in {simulations_dir}\n")

        rows = [
            sweep(runvault, hyperparameters, "pass 1", args.solve_time),
            sweep(runvault, hyperparameters, "pass 2", args.solve_time),
        ]
        print_table(rows)
        print_newest(runvault)

        ok = rows[1]["misses"] == 0
        if not ok:
            print(f"\nUnexpected: the second pass missed {rows[1]['misses']} points.")

        client_demo()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
