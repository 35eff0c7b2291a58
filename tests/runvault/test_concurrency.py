"""Saves are atomic: while threads or processes keep re-saving one large result,
concurrent loads and listings only ever see a whole file, old or new."""

from __future__ import annotations

import multiprocessing
import os
import threading

import pytest
from tessaline.core import runvault

from tests.support.threads import settle_threads

# Other processes reach the same store only on a shared disk. The two local
# ways to save are the native calls and the path methods (here through a UPath;
# a PosixPath subclass takes the same ones).
pytestmark = pytest.mark.backends("native", "file url", reason="the local saves, each way once")

VARIANTS = 3
LOADERS = 2
LOADS_PER_LOADER = 120
SAVER_LIMIT = 100_000  # savers stop by themselves even if never told to


def _variant_result(k: int) -> dict:
    # Variants differ in length, so a file mixed from two saves or cut short
    # cannot pass for any of them.
    return {"variant": k, "transmission": [k + i / 7 for i in range(30_000 + 7_000 * k)]}


def _save_loop(all_kwargs: list[dict], stop, limit: int) -> None:
    for i in range(limit):
        if stop.is_set():
            return
        runvault.save_simulation_result(**all_kwargs[i % len(all_kwargs)])


@pytest.mark.parametrize("savers", ["threads", pytest.param("processes", marks=pytest.mark.needs("fork"))])
def test_loads_never_see_a_partial_file(store, logs, save_kwargs, savers):
    wavelengths = [1.5 + i * 1e-5 for i in range(20_000)]
    all_kwargs = [save_kwargs(result=_variant_result(k), wavelengths=wavelengths) for k in range(VARIANTS)]
    expected = {k: _variant_result(k)["transmission"] for k in range(VARIANTS)}
    first = runvault.save_simulation_result(**all_kwargs[0])
    type_dir = store / "circuit"
    name = f"coupler_{first.simulation_id}.json"

    if savers == "processes":
        context = multiprocessing.get_context("fork")
        stop = context.Event()
        workers = [context.Process(target=_save_loop, args=(all_kwargs, stop, SAVER_LIMIT)) for _ in range(2)]
        settle_threads()
    else:
        stop = threading.Event()
        workers = [threading.Thread(target=_save_loop, args=(all_kwargs, stop, SAVER_LIMIT)) for _ in range(2)]
    for worker in workers:  # processes are forked before any helper thread starts
        worker.start()

    failures: list[BaseException | str] = []

    def load_loop() -> None:
        try:
            for i in range(LOADS_PER_LOADER):
                record = runvault.load_simulation_result(first.simulation_id)
                if record is None:
                    failures.append("load returned None")
                    continue
                k = record.result["variant"]
                if record.result["transmission"] != expected[k] or record.wavelengths != wavelengths:
                    failures.append(f"variant {k} read back altered")
                if i % 10 == 0:
                    listed = runvault.list_simulation_results()
                    if [r.simulation_id for r in listed] != [first.simulation_id]:
                        failures.append(f"listing saw {len(listed)} results")
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    loaders = [threading.Thread(target=load_loop) for _ in range(LOADERS)]
    for loader in loaders:
        loader.start()
    for loader in loaders:
        loader.join()
    stop.set()
    for worker in workers:
        worker.join()

    assert failures == []
    assert logs.at("warning") == []
    if savers == "processes":
        assert [worker.exitcode for worker in workers] == [0, 0]
    # Nothing but the result file is left: no temporary file of any name.
    assert os.listdir(type_dir) == [name]
    assert runvault.load_simulation_result(first.simulation_id).result["variant"] in expected


@pytest.mark.needs("fork")
def test_concurrent_saves_of_different_results_all_land(store, logs, save_kwargs):
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    groups = [[save_kwargs(component_name=f"part{p}_{i}") for i in range(15)] for p in range(3)]
    workers = [context.Process(target=_save_loop, args=(group, stop, len(group))) for group in groups]
    settle_threads()
    for worker in workers:
        worker.start()
    threads = [threading.Thread(target=_save_loop, args=(group, threading.Event(), len(group))) for group in groups]
    for thread in threads:
        thread.start()
    for worker in [*workers, *threads]:
        worker.join()
    assert all(worker.exitcode == 0 for worker in workers)
    assert sorted(r.component_name for r in runvault.list_simulation_results()) == sorted(
        kwargs["component_name"] for group in groups for kwargs in group
    )
    assert len(os.listdir(store / "circuit")) == 45
    assert logs.at("warning") == []
