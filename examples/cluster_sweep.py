"""Sweep component variants on a Dask cluster, with the result store as the cache.

Every task of the sweep runs in a worker process of a `distributed.LocalCluster`
(several worker processes, each with several threads): it asks the store for
its variant, and on a miss "simulates" it and saves the result. Variants the
toy model refuses are saved as failed results and reported through the
error-tracking client, which a worker plugin starts and shuts down in every
worker (so every worker's last batch is sent), to a local intake on
127.0.0.1. A second run of the same sweep finds everything.

    python examples/cluster_sweep.py [--workers 4] [--threads 2] [--variants 240]
                                     [--simulate-ms 20] [--simulations-dir DIR_OR_URL]

By default the results go to a fresh temporary directory that is removed at the
end. --simulations-dir takes a folder or a URL such as s3://bucket/prefix (the
store's settings then come from the environment, as `tools/dev.sh s3` prints
them; the example install needs the `remote` extra and `dask[distributed]`).

The functions here are what the tests (tests/cluster) and the benchmark
(benchmarks/run.py --sweep) run too.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import sys
import tempfile
import threading
import time
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from distributed import Client, LocalCluster, WorkerPlugin

RUNVAULT = "tessaline.core.runvault"
SIMULATION_TYPES = ("circuit", "fdtd")
# The toy model refuses gaps under this design rule: those variants fail.
MIN_GAP_UM = 0.1
WAVELENGTHS_UM = [1.50 + 0.1 * i / 19 for i in range(20)]
MODEL_PARAMETERS = {
    "circuit": {"model": "toy_coupler", "kappa0_per_um": 0.12, "decay_um": 0.11, "loss_db_per_cm": 2.0},
    "fdtd": {"model": "toy_coupler_fdtd", "kappa0_per_um": 0.12, "decay_um": 0.11, "mesh_nm": 20},
}
# The settings a worker's store and client read from the environment.
FORWARDED_SETTINGS = ("TESSALINE_SIMULATIONS_DIR", "TESSALINE_PDK", "TESSALINE_API_HOST")


# --------------------------------------------------------------------------
# The variants and the toy model
# --------------------------------------------------------------------------


def variants(count: int) -> list[dict[str, Any]]:
    """`count` identities (the six fields that decide a simulation's ID), half of each simulation type.

    One gap in ten is under the design rule, so about a tenth of them fail.
    """
    gaps = [0.08 + 0.02 * i for i in range(10)]
    identities = []
    for n in range(count):
        simulation_type = SIMULATION_TYPES[n % 2]
        gap, length = gaps[(n // 2) % 10], 5.0 + (n // 20)
        identities.append(
            {
                "component_name": f"coupler_gap{gap:.2f}_len{length:g}",
                "factory_name": "coupler",
                "component_settings": {"gap_um": round(gap, 2), "length_um": length},
                "model_parameters": dict(MODEL_PARAMETERS[simulation_type]),
                "hyperparameters": {"points": len(WAVELENGTHS_UM)},
                "simulation_type": simulation_type,
            }
        )
    return identities


def simulate(settings: dict[str, float], parameters: dict[str, Any], seconds: float) -> dict[str, list[float]]:
    """Cross- and through-port power of a lossy coupler, taking `seconds` in all.

    The values depend on the inputs only. The rest of the time is a sleep, as a
    solver in native code would spend it, without the interpreter's lock.
    """
    started = time.perf_counter()
    gap, length = settings["gap_um"], settings["length_um"]
    if gap < MIN_GAP_UM:
        raise ValueError(f"gap {gap} um is under the {MIN_GAP_UM} um design rule")
    loss = 10 ** (-parameters.get("loss_db_per_cm", 2.0) * length * 1e-4 / 10)
    cross, through = [], []
    for wl in WAVELENGTHS_UM:
        kappa = parameters["kappa0_per_um"] * math.exp(-gap / parameters["decay_um"]) * (wl / 1.55) ** 1.8
        coupled = math.sin(kappa * length) ** 2
        cross.append(round(loss * coupled, 6))
        through.append(round(loss * (1 - coupled), 6))
    time.sleep(max(0.0, seconds - (time.perf_counter() - started)))
    return {"o1@0,o4@0": cross, "o1@0,o3@0": through}


# --------------------------------------------------------------------------
# One task: find, else simulate and save
# --------------------------------------------------------------------------


def run_variant(identity: dict[str, Any], simulate_s: float, store: str = RUNVAULT) -> dict[str, Any]:
    """One task of the sweep, on a worker. `store` names the store module to call (the benchmark
    passes its plain-Python peer). Returns what happened and where the time went."""
    from tessaline.models import SimulationHyperparameters

    runvault = importlib.import_module(store)
    fields = {**identity, "hyperparameters": SimulationHyperparameters(**identity["hyperparameters"])}
    started = time.perf_counter()
    found = runvault.find_simulation_result(**fields)
    find_s = time.perf_counter() - started
    outcome: dict[str, Any] = {"pid": os.getpid(), "find_s": find_s, "save_s": 0.0}
    if found is not None:
        outcome.update(simulation_id=found.simulation_id, outcome="hit", task_s=find_s)
        return outcome
    error = None
    try:
        result = simulate(identity["component_settings"], identity["model_parameters"], simulate_s)
    except ValueError as exc:
        error, result = exc, {}
        report_error(exc, identity)
    simulated = time.perf_counter()
    record = runvault.save_simulation_result(
        **fields,
        result=result,
        wavelengths=list(WAVELENGTHS_UM),
        execution_time_seconds=simulated - started - find_s,
        status="error" if error else "success",
        error_message=str(error or ""),
    )
    done = time.perf_counter()
    outcome.update(
        simulation_id=record.simulation_id,
        outcome="failed" if error else "simulated",
        save_s=done - simulated,
        task_s=done - started,
    )
    return outcome


def report_error(error: Exception, identity: dict[str, Any]) -> None:
    """To the error-tracking client of this worker (a no-op until its plugin has started it)."""
    from tessaline.core import errwatch

    context = {
        "component": identity["component_name"],
        "simulation_type": identity["simulation_type"],
        "pid": os.getpid(),
    }
    errwatch.track_error(error, context)


# --------------------------------------------------------------------------
# Worker plugins: the store's settings, and the client's start and stop
# --------------------------------------------------------------------------


class StoreSettings(WorkerPlugin):
    """Puts the store's settings (environment variables) into every worker, restarted ones included."""

    name = "tessaline-store-settings"

    def __init__(self, environment: dict[str, str]) -> None:
        self.environment = dict(environment)

    def setup(self, worker: Any) -> None:
        os.environ.update(self.environment)
        # fsspec reads its FSSPEC_* settings (such as S3's connection pool)
        # when it is imported; a worker that imported it already reads them now.
        fsspec_config = sys.modules.get("fsspec.config")
        if fsspec_config is not None and any(name.startswith("FSSPEC_") for name in self.environment):
            fsspec_config.set_conf_env(fsspec_config.conf)


class ErrorTracking(WorkerPlugin):
    """Starts the error-tracking client in every worker, pointed at `intake_url`, and shuts it down
    when the worker closes or the plugin is removed, which sends the worker's last batch."""

    name = "tessaline-errwatch"

    def __init__(self, intake_url: str) -> None:
        self.intake_url = intake_url

    def setup(self, worker: Any) -> None:
        from tessaline.core import errwatch

        os.environ["TESSALINE_ERRWATCH_INTAKE_URL"] = self.intake_url
        errwatch.init()

    def teardown(self, worker: Any) -> None:
        from tessaline.core import errwatch

        # shutdown() waits for a batch already on its way, then sends one more.
        errwatch.shutdown()


def forwarded_settings(**extra: str) -> dict[str, str]:
    """This process's store settings (and S3's and fsspec's, when the store is on S3), for StoreSettings."""
    names = [*FORWARDED_SETTINGS, *(name for name in os.environ if name.startswith(("AWS_", "FSSPEC_")))]
    return {**{name: os.environ[name] for name in names if name in os.environ}, **extra}


# --------------------------------------------------------------------------
# The sweep
# --------------------------------------------------------------------------


def start_cluster(workers: int, threads: int) -> LocalCluster:
    """Worker processes on 127.0.0.1 only; the scheduler's HTTP endpoints on a free port of 127.0.0.1."""
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        silence_logs=40,  # logging.ERROR: a killed worker is expected in the tests
    )


def submit_sweep(client: Client, identities: list[dict[str, Any]], simulate_s: float, store: str = RUNVAULT) -> list:
    """One task per identity; the futures in the order of `identities`."""
    return client.map(run_variant, identities, simulate_s=simulate_s, store=store, pure=False)


class Sweep:
    """The outcomes of one run of a sweep, in the order of its identities, and its wall time."""

    def __init__(self, outcomes: list[dict[str, Any]], seconds: float) -> None:
        self.outcomes, self.seconds = outcomes, seconds
        self.counts = Counter(outcome["outcome"] for outcome in outcomes)

    @property
    def tasks_per_s(self) -> float:
        return len(self.outcomes) / self.seconds

    def share(self, key: str) -> float:
        """The part of the tasks' time spent in `key` ("find_s", "save_s")."""
        return sum(o[key] for o in self.outcomes) / max(sum(o["task_s"] for o in self.outcomes), 1e-12)


def sweep(client: Client, identities: list[dict[str, Any]], simulate_s: float, store: str = RUNVAULT) -> Sweep:
    started = time.perf_counter()
    outcomes = client.gather(submit_sweep(client, identities, simulate_s, store))
    return Sweep(outcomes, time.perf_counter() - started)


# --------------------------------------------------------------------------
# A local intake
# --------------------------------------------------------------------------


class LocalIntake:
    """A stand-in for the logs intake on 127.0.0.1 that keeps every entry it receives."""

    def __init__(self) -> None:
        self.entries: list[dict[str, Any]] = []
        self.requests = 0
        lock = threading.Lock()
        intake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                batch = json.loads(self.rfile.read(length) or b"[]")
                with lock:
                    intake.requests += 1
                    intake.entries.extend(batch)
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args: object) -> None:
                # The default would print the request line, and its query carries the client token.
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/v2/logs"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def __enter__(self) -> LocalIntake:
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.shutdown()
        self.server.server_close()


# --------------------------------------------------------------------------


def print_pass(label: str, result: Sweep) -> None:
    counts = result.counts
    print(
        f"  {label}: {len(result.outcomes)} tasks in {result.seconds:.2f} s ({result.tasks_per_s:.0f}/s): "
        f"{counts['simulated']} simulated, {counts['failed']} failed, {counts['hit']} found; "
        f"find {result.share('find_s'):.0%} and save {result.share('save_s'):.0%} of the tasks' time"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4, help="worker processes (default 4)")
    parser.add_argument("--threads", type=int, default=2, help="threads per worker (default 2)")
    parser.add_argument("--variants", type=int, default=240, help="tasks of the sweep (default 240)")
    parser.add_argument("--simulate-ms", type=float, default=20.0, help="time of one simulation (default 20 ms)")
    parser.add_argument("--simulations-dir", help="a folder or a URL (default: a fresh temporary directory)")
    args = parser.parse_args()

    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(name, None)  # every request of the client stays on this machine
    with tempfile.TemporaryDirectory(prefix="tessaline-cluster-") as scratch:
        os.environ["TESSALINE_SIMULATIONS_DIR"] = args.simulations_dir or os.path.join(scratch, "simulations")
        identities = variants(args.variants)
        print(
            f"Sweep of {len(identities)} variants ({', '.join(SIMULATION_TYPES)}) on {args.workers} worker "
            f"processes x {args.threads} threads; results in {os.environ['TESSALINE_SIMULATIONS_DIR']}"
        )
        with (
            LocalIntake() as intake,
            start_cluster(args.workers, args.threads) as cluster,
            Client(cluster) as client,
        ):
            client.register_plugin(StoreSettings(forwarded_settings()))
            client.register_plugin(ErrorTracking(intake.url))
            first = sweep(client, identities, args.simulate_ms / 1000)
            print_pass("run 1", first)
            second = sweep(client, identities, args.simulate_ms / 1000)
            print_pass("run 2", second)
            # Removing the plugin shuts every worker's client down: each sends its last batch.
            client.unregister_worker_plugin(ErrorTracking.name)
        print(
            f"  the intake received {len(intake.entries)} error entries in {intake.requests} requests "
            f"(the failed variants: {first.counts['failed']})"
        )
    ok = second.counts["hit"] == len(identities)
    if not ok:
        print(f"Unexpected: the second run simulated {len(identities) - second.counts['hit']} variants.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
