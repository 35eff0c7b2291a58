"""The store on S3: a simulations directory given as an s3:// URL, against
moto's S3 server on 127.0.0.1, reached through a proxy that counts requests.

Each test gets a bucket of its own. s3fs keeps one filesystem instance per set
of options and caches directory listings in it, so every test starts from a
fresh instance, and a test that changes the bucket behind the store's back
drops the listing cache first.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from tessaline import settings
from tessaline.core import runvault

from tests.support import reference
from tests.support import s3_stand as s3_stand_tool
from tests.support.s3 import TYPES, at, put_object, s3_stack

s3fs, upath, boto3 = s3_stack()


# ---------------------------------------------------------------------------
# Settings: which texts are URLs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "location, remote",
    [
        ("s3://bucket/simulations", True),
        ("memory://tessaline/simulations", True),
        ("file:///tmp/tessaline-simulations", True),
        ("az://container/simulations", True),
        ("C:\\results\\simulations", False),
        ("C://results", False),
        ("/var/lib/tessaline/simulations", False),
        ("simulations", False),
    ],
)
def test_a_url_becomes_a_upath_and_anything_else_a_path(monkeypatch, location, remote):
    monkeypatch.setattr(settings, "_ANCHORED", {})
    monkeypatch.setenv("TESSALINE_SIMULATIONS_DIR", location)
    if location.startswith("az://"):
        # Recognised as a URL: without adlfs it names the file system it lacks.
        if importlib.util.find_spec("adlfs") is None:
            with pytest.raises(RuntimeError, match=r"az:// URL.*pip install '\.\[remote\]' in a clone of tessaline"):
                settings.get_simulations_dir()
            return
    root = settings.get_simulations_dir()
    if remote:
        assert isinstance(root, upath.UPath)
        assert str(root).rstrip("/").endswith(location.split("://", 1)[1].rstrip("/"))
    else:
        # A relative folder is taken from the working directory.
        assert type(root) is type(Path(location)) and root == Path.cwd() / location


def test_without_the_remote_extra_a_url_is_refused_and_makes_no_folder(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "upath", None)
    monkeypatch.setenv("TESSALINE_SIMULATIONS_DIR", "s3://bucket/simulations")
    with pytest.raises(RuntimeError, match=r"pip install '\.\[remote\]' in a clone of tessaline") as caught:
        runvault.list_simulation_results()
    assert isinstance(caught.value.__cause__, ImportError)
    with pytest.raises(RuntimeError, match=r"s3:// URL"):
        runvault.load_simulation_result("0123456789abcdef")
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Every operation
# ---------------------------------------------------------------------------


def test_every_operation_works_on_s3(s3_root, logs, clock, save_kwargs, identity):
    clock(at(2024, 1), at(2024, 2), at(2024, 3))
    first = runvault.save_simulation_result(**save_kwargs())
    second = runvault.save_simulation_result(**save_kwargs(component_name="mmi", simulation_type="mode"))
    third = runvault.save_simulation_result(
        **save_kwargs(component_settings={"gap": 0.3}, status="error", error_message="diverged")
    )
    path_of = {
        r.simulation_id: s3_root / r.simulation_type / f"{r.component_name}_{r.simulation_id}.json"
        for r in (first, second, third)
    }
    assert logs.at("debug") == [f"Saved simulation result: {path_of[r.simulation_id]}" for r in (first, second, third)]
    assert isinstance(path_of[first.simulation_id], upath.UPath)
    # One object per result, nothing beside it.
    assert sorted(p.name for p in (s3_root / "circuit").iterdir()) == sorted(
        path_of[r.simulation_id].name for r in (first, third)
    )

    # find: hit and miss; load: hit and miss.
    assert runvault.find_simulation_result(**identity(save_kwargs())) == first
    assert runvault.find_simulation_result(**identity(save_kwargs(component_name="absent"))) is None
    assert runvault.load_simulation_result(second.simulation_id) == second
    assert runvault.load_simulation_result("0123456789abcdef") is None
    assert str(runvault._find_simulation_file(first.simulation_id)) == str(path_of[first.simulation_id])
    assert runvault.get_simulation_file_path("circuit", "coupler", first.simulation_id) == path_of[first.simulation_id]

    # list: newest first, with each filter.
    assert runvault.list_simulation_results() == [third, second, first]
    assert runvault.list_simulation_results(simulation_type="circuit") == [third, first]
    assert runvault.list_simulation_results(component_name="mmi") == [second]
    assert runvault.list_simulation_results(status="error") == [third]
    assert runvault.list_simulation_results(factory_name="coupler", status="success") == [second, first]
    assert runvault.list_simulation_results(pdk_name="other") == []
    assert runvault.list_simulation_results(simulation_type="absent") == []

    # Saving the same identity again replaces its object.
    again = runvault.save_simulation_result(**save_kwargs(execution_time_seconds=9.0))
    assert runvault.find_simulation_result(**identity(save_kwargs())) == again

    logs.clear()
    assert runvault.delete_simulation_result(first.simulation_id) is True
    assert logs.at("debug") == [f"Deleted simulation file: {path_of[first.simulation_id]}"]
    assert runvault.delete_simulation_result(first.simulation_id) is False
    assert runvault.find_simulation_result(**identity(save_kwargs())) is None

    assert runvault.clear_simulation_results(component_name="mmi") == 1
    assert runvault.list_simulation_results() == [third]
    assert runvault.clear_simulation_results() == 1
    assert runvault.list_simulation_results() == []
    assert logs.at("warning") == []


def test_a_store_that_does_not_exist_yet_is_empty(s3_root, logs, save_kwargs, identity):
    assert runvault.list_simulation_results() == []
    assert runvault.find_simulation_result(**identity(save_kwargs())) is None
    assert runvault.load_simulation_result("0123456789abcdef") is None
    assert runvault.delete_simulation_result("0123456789abcdef") is False
    assert runvault.clear_simulation_results() == 0
    assert logs.records == []


def test_a_corrupt_object_is_skipped_with_a_warning(s3_root, logs, clock, save_kwargs):
    clock(at(2024, 1))
    kept = runvault.save_simulation_result(**save_kwargs())
    broken = [
        ("circuit/broken_00000000deadbeef.json", b"{not json"),
        ("mode/empty_00000000feedface.json", b""),
        ("fdtd/alien_00000000cafecafe.json", b'{"component_name": "alien"}'),
    ]
    for relative, data in broken:
        put_object(s3_root, relative, data)
    logs.clear()
    assert runvault.list_simulation_results() == [kept]
    assert sorted(logs.at("warning")) == sorted(
        f"Failed to parse simulation file: {s3_root / relative}" for relative, _ in broken
    )
    logs.clear()
    assert runvault.clear_simulation_results() == 1
    assert len(logs.at("warning")) == len(broken)


SAVER = textwrap.dedent(
    """
    import sys
    from tessaline.core import runvault
    from tessaline.models import SimulationHyperparameters

    worker, count = sys.argv[1], int(sys.argv[2])
    for k in range(count):
        for component in (f"{worker}_{k}", "shared"):
            runvault.save_simulation_result(
                component_name=component, factory_name="coupler", component_settings={"k": k},
                model_parameters={}, hyperparameters=SimulationHyperparameters(points=5),
                simulation_type=("circuit", "fdtd", "mode")[k % 3],
                result={"worker": [float(k)]}, wavelengths=[1.55], execution_time_seconds=0.5,
            )
    """
)


def test_two_processes_save_into_one_store(s3_root, logs):
    count = 4
    # The child processes inherit the environment: the same URL, endpoint and keys.
    # Under the sanitizers LeakSanitizer would fail them at exit for what the
    # interpreter itself keeps; leaks are this process's to find.
    environment = {**os.environ, "ASAN_OPTIONS": f"{os.environ.get('ASAN_OPTIONS', '')}:detect_leaks=0"}
    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", SAVER, name, str(count)], env=environment) for name in ("a", "b")
    ]
    assert [worker.wait(timeout=300) for worker in workers] == [0, 0]

    s3_root.fs.invalidate_cache()
    records = runvault.list_simulation_results()
    names = sorted(r.component_name for r in records)
    # Both wrote the "shared" identities: the last PUT of each is the one kept.
    assert names == sorted([*(f"{w}_{k}" for w in "ab" for k in range(count)), *(["shared"] * count)])
    for record in records:
        assert runvault.load_simulation_result(record.simulation_id) == record
    assert logs.at("warning") == []


# ---------------------------------------------------------------------------
# Requests per operation, counted by the server side
# ---------------------------------------------------------------------------


# Request counts of S3's own requests: a cache hit is one GET there, two
# through fsspec's generic calls. The answers it compares hold on both twins.
@pytest.mark.needs("fast_paths")
@pytest.mark.parametrize("cache", ["cold", "warm"])
def test_native_needs_no_more_requests_than_the_reference(
    s3_stand, s3_root, monkeypatch, logs, save_kwargs, identity, cache
):
    monkeypatch.setattr(reference, "get_simulations_dir", lambda: s3_root)
    for t, simulation_type in enumerate(TYPES):
        for i in range(3):
            runvault.save_simulation_result(
                **save_kwargs(component_settings={"i": 3 * t + i}, simulation_type=simulation_type)
            )
    hit = identity(save_kwargs(component_settings={"i": 4}, simulation_type=TYPES[1]))
    hit_id = runvault._compute_simulation_id(**hit)
    miss = identity(save_kwargs(component_name="absent"))
    new_saves = iter(range(1000))
    operations = {
        "find (hit)": lambda m: m.find_simulation_result(**hit),
        "find (miss)": lambda m: m.find_simulation_result(**miss),
        "load": lambda m: m.load_simulation_result(hit_id),
        "save": lambda m: m.save_simulation_result(**save_kwargs(component_settings={"new": next(new_saves)})),
    }
    counts: dict[str, dict[str, int]] = {}
    for name, operation in operations.items():
        answers = {}
        for side, module in (("native", runvault), ("reference", reference)):
            s3_root.fs.invalidate_cache()
            if cache == "warm":
                operation(module)
            with s3_stand.counting() as seen:
                answers[side] = operation(module)
            counts.setdefault(name, {})[side] = len(seen)
        if name != "save":
            assert answers["native"] == answers["reference"], name
            assert (answers["native"] is None) == (name == "find (miss)"), name
    # Warm, the reference answers from listings its file system object kept,
    # which is what a shared store must not do: the native store asks afresh
    # on every call, so only the cold counts compare like with like.
    if cache == "cold":
        for name, pair in counts.items():
            assert pair["native"] <= pair["reference"], (name, counts)
    # A cache hit is one read of the object a save of those inputs wrote.
    assert counts["find (hit)"]["native"] == 1, counts


def honours_a_conditional_delete(root) -> bool:
    """Whether the server honours a DELETE's If-Match, asked of it as the
    store asks: moto and AWS answer one of a key that is not there with
    "not found"; radosgw answers 204 whatever the ETag."""
    from botocore.exceptions import ClientError

    bucket, _, prefix = root.path.strip("/").partition("/")
    try:
        boto3.client("s3").delete_object(Bucket=bucket, Key=f"{prefix}/absent", IfMatch=f'"{"0" * 32}"')
    except ClientError as error:
        return error.response["Error"]["Code"] in ("NoSuchKey", "404", "PreconditionFailed", "412")
    return False


# Request counts of the fast path's own mechanics: the conditional DELETE, and
# the question whether the endpoint honours it. The plain twin sends HEAD then
# DELETE, where a removal between the two answers True (docs/deliberate-choices.md).
@pytest.mark.needs("fast_paths")
def test_a_deletion_asks_once_whether_the_server_honours_a_conditional_delete(s3_stand, s3_root, logs, save_kwargs):
    records = [runvault.save_simulation_result(**save_kwargs(component_settings={"i": i})) for i in range(3)]
    seen_by_deletion = []
    for record in records:
        with s3_stand.counting() as seen:
            assert runvault.delete_simulation_result(record.simulation_id) is True
        seen_by_deletion.append(seen.by_method())
    honoured = honours_a_conditional_delete(s3_root)
    # The first deletion on this endpoint may ask (one DELETE more); then,
    # where the condition is honoured, a deletion is its listings and one
    # DELETE; where it is not, a HEAD before the DELETE, as the plain code.
    assert seen_by_deletion[0].get("DELETE", 0) in (1, 2)
    for methods in seen_by_deletion[1:]:
        assert methods.get("DELETE", 0) == 1
        assert methods.get("HEAD", 0) == (0 if honoured else 1)


# ---------------------------------------------------------------------------
# The lookup by ID: the root's listing, then every type folder's at once
# ---------------------------------------------------------------------------

MORE_TYPES = (*TYPES, "optics", "ray", "thermal")  # S3 lists them in this order


def served(s3_stand, function, *args, **kwargs):
    """What `function(*args, **kwargs)` answers, with the requests it made and their depth (the
    longest chain of requests each sent after the last was answered), from the
    proxy's timeline. Each request waits 50 ms, so requests sent together
    overlap on the timeline even on a loaded machine."""
    with s3_stand.latency(0.05), s3_stand.counting() as seen:
        answer = function(*args, **kwargs)
    return answer, len(seen), seen.depth()


@pytest.mark.needs("fast_paths")  # S3's own requests: one listing a folder, the type folders at once
@pytest.mark.parametrize("folders", [3, 6])
def test_a_lookup_by_id_takes_three_round_trips_whatever_the_type_folders(
    s3_stand, s3_root, logs, save_kwargs, identity, folders
):
    miss = identity(save_kwargs(component_name="absent"))
    # An empty store: the probe's GET, then the root's listing and, sent with
    # it while the root's last listing found nothing, a HEAD of the root's own
    # key (an object there is a misconfigured root: NotADirectoryError).
    assert served(s3_stand, runvault.find_simulation_result, **miss) == (None, 3, 2)
    assert served(s3_stand, runvault.find_simulation_result, **miss) == (None, 3, 2)
    # A folder that is not there costs one listing (s3fs's ls would list its parent too).
    assert served(s3_stand, runvault.list_simulation_results, simulation_type="absent") == ([], 1, 1)
    kept, doomed = [], []
    for t, simulation_type in enumerate(MORE_TYPES[:folders]):
        for into in (kept, doomed):  # each folder keeps a result once the other is deleted
            kwargs = save_kwargs(component_settings={"t": t, "kept": into is kept}, simulation_type=simulation_type)
            into.append((runvault.save_simulation_result(**kwargs), kwargs))
    spare = runvault.save_simulation_result(**save_kwargs(component_settings={"spare": 1}))
    assert runvault.delete_simulation_result(spare.simulation_id) is True  # the endpoint's one question
    honoured = honours_a_conditional_delete(s3_root)

    record, kwargs = kept[-1]
    assert served(s3_stand, runvault.find_simulation_result, **identity(kwargs)) == (record, 1, 1)
    # The GET, the root's listing, every type folder's listing at once.
    assert served(s3_stand, runvault.find_simulation_result, **miss) == (None, 2 + folders, 3)
    for record, _ in kept:
        # The listings, then the GET, whichever folder holds the result.
        assert served(s3_stand, runvault.load_simulation_result, record.simulation_id) == (record, 2 + folders, 3)
    # The DELETE carries the ETag its listing gave; a server that does not
    # honour that condition (radosgw) needs a HEAD before it, as the plain code.
    after_listings = (1, 1) if honoured else (2, 2)
    for record, _ in doomed:
        assert served(s3_stand, runvault.delete_simulation_result, record.simulation_id) == (
            True,
            1 + folders + after_listings[0],
            2 + after_listings[1],
        )
    assert logs.at("warning") == []


def test_a_lookup_by_id_meets_only_the_errors_of_the_folders_the_one_by_one_lookup_reaches(
    s3_stand, s3_root, logs, save_kwargs, identity
):
    saved = {
        simulation_type: runvault.save_simulation_result(**save_kwargs(simulation_type=simulation_type))
        for simulation_type in TYPES
    }
    first, last = saved[TYPES[0]], saved[TYPES[-1]]
    miss = identity(save_kwargs(component_name="absent"))
    prefix = s3_root.path.strip("/").partition("/")[2]
    # Every request about the last type folder is refused, as a server
    # refuses a key without rights there.
    with s3_stand.faults(1.0, (s3_stand_tool.REFUSED,), where=f"prefix={prefix}/{TYPES[-1]}/"):
        # Found in an earlier folder: the last folder's listing may be on its
        # way, but the one-by-one lookup never asks for it, so its refusal
        # never surfaces.
        assert runvault.load_simulation_result(first.simulation_id) == first
        assert runvault._find_simulation_file(saved[TYPES[1]].simulation_id).name.endswith(
            f"_{saved[TYPES[1]].simulation_id}.json"
        )
        # Whatever reaches the last folder meets its refusal.
        for reaching in (
            lambda: runvault.load_simulation_result(last.simulation_id),
            lambda: runvault.find_simulation_result(**miss),
            lambda: runvault.delete_simulation_result(last.simulation_id),
        ):
            with pytest.raises(PermissionError, match="refused ListObjectsV2"):
                reaching()
        assert runvault.delete_simulation_result(first.simulation_id) is True
    assert runvault.load_simulation_result(last.simulation_id) == last
    assert runvault.load_simulation_result(first.simulation_id) is None
