"""A store that a team shares: an s3:// simulations directory used by several
machines at once, on the tests' S3 server behind the counting proxy of
tools/s3_stand.py, which can also inject faults.

Each "machine" is a file system object of its own (s3fs keeps listings per
object), so what one of them changes, the other must see on its next call.
"""

from __future__ import annotations

import contextlib
import re
import uuid

import pytest
from tessaline.core import runvault

from tests.support import reference
from tests.support import s3_stand as s3_stand_tool
from tests.support.s3 import TYPES, at, close_s3_filesystems, put_object, s3_stack

s3fs, upath, boto3 = s3_stack()


MACHINES = []  # the file system objects machine() made, closed after each test


def machine(root):
    """The same location as `root`, reached through a file system object of its own."""
    path = upath.UPath(str(root), skip_instance_cache=True)
    MACHINES.append(path.fs)
    return path


@pytest.fixture(autouse=True)
def close_machines():
    yield
    close_s3_filesystems(MACHINES)
    MACHINES.clear()


@pytest.fixture
def use(monkeypatch):
    """`use(root)`: the store's simulations directory is `root` from now on."""

    def point(root):
        monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
        return root

    return point


def save(save_kwargs, **overrides):
    return runvault.save_simulation_result(**save_kwargs(**overrides))


# ---------------------------------------------------------------------------
# Fresh: two machines on one bucket
# ---------------------------------------------------------------------------


def test_each_call_sees_what_another_machine_just_did(s3_root, use, logs, clock, save_kwargs, identity):
    here, there = machine(s3_root), machine(s3_root)
    fields = identity(save_kwargs())
    clock(at(2024, 1), at(2024, 2), at(2024, 3), at(2024, 4))

    def everything_here():
        use(here)
        found = runvault.find_simulation_result(**fields)
        return found, runvault.list_simulation_results(), runvault.list_simulation_results(simulation_type="circuit")

    assert everything_here() == (None, [], [])  # the empty store is now what "here" last listed

    use(there)
    first = save(save_kwargs)
    assert everything_here() == (first, [first], [first])
    assert runvault.load_simulation_result(first.simulation_id) == first

    use(there)
    assert runvault.delete_simulation_result(first.simulation_id) is True
    assert everything_here() == (None, [], [])
    assert runvault.load_simulation_result(first.simulation_id) is None
    assert runvault.delete_simulation_result(first.simulation_id) is False
    assert runvault.clear_simulation_results() == 0

    use(there)
    again = save(save_kwargs)
    rewritten = save(save_kwargs, execution_time_seconds=7.0)
    other = save(save_kwargs, component_name="mmi", simulation_type="mode")
    assert rewritten.simulation_id == again.simulation_id
    assert everything_here() == (rewritten, [other, rewritten], [rewritten])
    assert runvault.load_simulation_result(again.simulation_id) == rewritten

    # What "here" removes, "there" no longer finds.
    assert runvault.clear_simulation_results(component_name="mmi") == 1
    assert runvault.delete_simulation_result(again.simulation_id) is True
    use(there)
    assert runvault.list_simulation_results() == []
    assert runvault.find_simulation_result(**fields) is None
    assert logs.at("warning") == []


# ---------------------------------------------------------------------------
# Exact: glob characters in every name
# ---------------------------------------------------------------------------

GLOB_NAMES = [
    # (component name, simulation type, root prefix)
    ("[ab]", "circuit", "simulations"),
    ("a*b?", "ty[p]e", "simulations"),
    ("plain", "[!x]", "si[m]s"),
    ("!x]*[", "*", "p*q?/[r]"),
]


@pytest.mark.parametrize("component, simulation_type, prefix", GLOB_NAMES)
def test_names_with_glob_characters_round_trip(
    s3_root, use, logs, clock, save_kwargs, identity, component, simulation_type, prefix
):
    root = use(machine(s3_root).parent / prefix)
    clock(at(2024, 1), at(2024, 2))
    # Decoys: names each pattern would match if it were taken as one.
    decoy = save(save_kwargs, component_name="a", simulation_type="t" if simulation_type != "t" else "u")
    record = save(save_kwargs, component_name=component, simulation_type=simulation_type)
    path = root / simulation_type / f"{component}_{record.simulation_id}.json"
    assert path.exists()

    assert (
        runvault.find_simulation_result(
            **identity(save_kwargs(component_name=component, simulation_type=simulation_type))
        )
        == record
    )
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert str(runvault._find_simulation_file(record.simulation_id)) == str(path)
    assert runvault.list_simulation_results() == [record, decoy]
    assert runvault.list_simulation_results(simulation_type=simulation_type) == [record]
    assert runvault.list_simulation_results(component_name=component) == [record]

    logs.clear()
    assert runvault.delete_simulation_result(record.simulation_id) is True
    assert logs.at("debug") == [f"Deleted simulation file: {path}"]
    assert not path.exists()
    assert runvault.list_simulation_results() == [decoy]

    again = save(save_kwargs, component_name=component, simulation_type=simulation_type)
    assert runvault.clear_simulation_results(component_name=component) == 1
    assert runvault.list_simulation_results() == [decoy]
    assert runvault.load_simulation_result(again.simulation_id) is None
    assert logs.at("warning") == []


# ---------------------------------------------------------------------------
# Failures raise
# ---------------------------------------------------------------------------

FAULT_KINDS = s3_stand_tool.FAULT_KINDS


@pytest.fixture
def faulty_store(s3_root, s3_stand, use, clock, save_kwargs, identity, monkeypatch):
    """Three results and a corrupt object, and every operation with its right answer."""
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "2")
    root = use(machine(s3_root))
    root.fs.retries = 2
    clock(at(2024, 1), at(2024, 2), at(2024, 3))
    records = [save(save_kwargs, component_settings={"i": i}, simulation_type=t) for i, t in enumerate(TYPES)]
    put_object(root, "circuit/broken_00000000deadbeef.json", b"{not json")
    newest_first = records[::-1]
    hit = identity(save_kwargs(component_settings={"i": 1}, simulation_type="fdtd"))
    operations = {
        "find (hit)": (lambda: runvault.find_simulation_result(**hit), records[1]),
        "find (miss)": (lambda: runvault.find_simulation_result(**identity(save_kwargs(component_name="x"))), None),
        "load": (lambda: runvault.load_simulation_result(records[2].simulation_id), records[2]),
        "load (miss)": (lambda: runvault.load_simulation_result("0123456789abcdef"), None),
        "list": (lambda: runvault.list_simulation_results(), newest_first),
        "list (type)": (lambda: runvault.list_simulation_results(simulation_type="mode"), [records[2]]),
        "delete (miss)": (lambda: runvault.delete_simulation_result("0123456789abcdef"), False),
        "clear (none)": (lambda: runvault.clear_simulation_results(component_name="x"), 0),
    }
    return root, records, operations


def test_under_random_faults_every_answer_is_right_or_raises(faulty_store, s3_stand, logs):
    _, _, operations = faulty_store
    outcomes = {"right": 0, "raised": 0}
    with s3_stand.faults(0.3, seed=7):
        for _ in range(3):
            for name, (operation, expected) in operations.items():
                try:
                    answer = operation()
                except Exception:  # noqa: BLE001 - any error is an honest answer here
                    outcomes["raised"] += 1
                    continue
                assert answer == expected, name
                outcomes["right"] += 1
    assert outcomes["right"] > 0 and outcomes["raised"] > 0, outcomes
    # The corrupt object is the only warning ever logged.
    assert set(logs.at("warning")) <= {
        f"Failed to parse simulation file: {faulty_store[0] / 'circuit'}/broken_00000000deadbeef.json"
    }


@pytest.mark.parametrize("kind", FAULT_KINDS)
def test_a_store_that_always_fails_makes_every_operation_raise(faulty_store, s3_stand, save_kwargs, kind):
    root, records, operations = faulty_store
    mutations = {
        "save": lambda: save(save_kwargs, component_name="new"),
        "delete": lambda: runvault.delete_simulation_result(records[0].simulation_id),
        "clear": lambda: runvault.clear_simulation_results(),
    }
    # Retrying cannot help here: s3fs's own retries are cut to one attempt.
    root.fs.retries = 1
    for name, operation in {**{n: op for n, (op, _) in operations.items()}, **mutations}.items():
        with s3_stand.faults(1.0, kinds=(kind,)):
            try:
                answer = operation()
            except Exception:  # noqa: BLE001, S112 - raising is the one right outcome
                continue
        pytest.fail(f"{name} answered {answer!r} from a store that could not be read")
    # Nothing was lost on the way (a save whose answer was lost may have landed).
    assert [r for r in runvault.list_simulation_results() if r.component_name != "new"] == records[::-1]


def refuses_a_wrong_secret() -> bool:
    """Whether the server refuses the environment's (wrong) secret, asked of
    it: radosgw and AWS answer SignatureDoesNotMatch; moto takes any key."""
    try:
        boto3.client("s3").list_buckets()
    except Exception:  # noqa: BLE001 - any refusal is the answer
        return True
    return False


def test_a_refused_key_names_the_request_the_url_and_the_code(
    faulty_store, s3_stand, s3_root, use, save_kwargs, monkeypatch
):
    _, records, operations = faulty_store
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret")
    root = use(machine(s3_root))
    mutations = {
        "save": lambda: save(save_kwargs, component_name="new"),
        "delete": lambda: runvault.delete_simulation_result(records[0].simulation_id),
        "clear": lambda: runvault.clear_simulation_results(),
    }
    # Where the server takes any key, the proxy refuses each request as
    # radosgw does: 403, SignatureDoesNotMatch, no message.
    refusing = contextlib.nullcontext() if refuses_a_wrong_secret() else s3_stand.faults(1.0, (s3_stand_tool.REFUSED,))
    with refusing:
        for name, operation in {**{n: op for n, (op, _) in operations.items()}, **mutations}.items():
            with pytest.raises(PermissionError) as caught:
                operation()
            text = str(caught.value)
            # HEAD answers carry no body: the code is then the status.
            assert re.fullmatch(
                rf"The store at {re.escape(str(root))}(/\S*)? refused [A-Za-z0-9]+: "
                r"(SignatureDoesNotMatch|InvalidAccessKeyId|AccessDenied|403)( \(.+\))?",
                text,
            ), (name, text)
            assert "not-the-secret" not in text
            assert isinstance(caught.value.__cause__, PermissionError)


def test_an_unreachable_endpoint_raises(s3_root, use, save_kwargs, identity, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://127.0.0.1:{s3_stand_tool.free_port()}")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    s3fs.S3FileSystem.clear_instance_cache()
    root = use(upath.UPath(str(s3_root)))
    root.fs.retries = 1
    for operation in (
        lambda: runvault.find_simulation_result(**identity(save_kwargs())),
        lambda: runvault.load_simulation_result("0123456789abcdef"),
        lambda: runvault.list_simulation_results(),
        lambda: runvault.delete_simulation_result("0123456789abcdef"),
        lambda: runvault.clear_simulation_results(),
        lambda: save(save_kwargs),
    ):
        with pytest.raises(Exception) as caught:  # noqa: PT011 - botocore's own connection error
            operation()
        assert "127.0.0.1" in str(caught.value)


# ---------------------------------------------------------------------------
# No bucket is ever made
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("url", ["s3://tessaline-missing-{}/simulations", "s3://"])
def test_a_missing_bucket_reads_empty_and_refuses_saves(s3_stand, s3_root, use, logs, save_kwargs, identity, url):
    bucket = f"tessaline-missing-{uuid.uuid4().hex[:8]}"
    root = use(upath.UPath(url.format(bucket.removeprefix("tessaline-missing-"))))
    client = boto3.client("s3")
    buckets_before = {b["Name"] for b in client.list_buckets()["Buckets"]}
    if url != "s3://":
        assert runvault.list_simulation_results() == []
        assert runvault.find_simulation_result(**identity(save_kwargs())) is None
        assert runvault.load_simulation_result("0123456789abcdef") is None
        assert runvault.delete_simulation_result("0123456789abcdef") is False
        assert runvault.clear_simulation_results() == 0
    expected_bucket = bucket if url != "s3://" else "circuit"
    with pytest.raises(FileNotFoundError, match=f"bucket '{expected_bucket}' does not exist"):
        save(save_kwargs)
    assert runvault.get_simulation_file_path("circuit", "c", "0123456789abcdef") == (
        root / "circuit" / "c_0123456789abcdef.json"
    )
    assert {b["Name"] for b in client.list_buckets()["Buckets"]} == buckets_before
    assert logs.records == []


# ---------------------------------------------------------------------------
# Secrets stay out of messages
# ---------------------------------------------------------------------------


def test_messages_show_urls_without_userinfo(use, logs, save_kwargs):
    root = use(upath.UPath(f"memory://alice:s3cret@tessaline-{uuid.uuid4().hex[:8]}/simulations"))
    try:
        record = save(save_kwargs)
        assert runvault.delete_simulation_result(record.simulation_id) is True
        lines = logs.at("debug")
        assert len(lines) == 2 and all("s3cret" not in line and "alice" not in line for line in lines), lines
        assert lines[0].startswith("Saved simulation result: memory://tessaline-")
    finally:
        if root.exists():
            root.fs.rm(root.path, recursive=True)


# ---------------------------------------------------------------------------
# Batched with the same answers
# ---------------------------------------------------------------------------

MANY = 310


def populate(root, count: int) -> list[str]:
    """`count` results spread over three types and a few components, plus a corrupt object; their IDs."""
    import orjson
    from tessaline.models import SimulationHyperparameters, StoredSimulationResult

    objects, ids = {}, []
    for i in range(count):
        simulation_type = TYPES[i % 3]
        component = ("coupler", "mmi", "ring")[i % 7 % 3]
        simulation_id = f"{i:016x}"
        record = StoredSimulationResult(
            component_name=component,
            factory_name="f",
            component_settings={"i": i},
            model_parameters={},
            hyperparameters=SimulationHyperparameters(points=5),
            simulation_type=simulation_type,
            simulation_id=simulation_id,
            pdk_name="generic",
            pdk_version="",
            # Equal dates in runs, so the scan order decides among them.
            simulation_date=at(2024, 1 + i // 50).isoformat(),
            tessaline_version="0",
            result={"x": [1.0]},
            wavelengths=[1.55],
            execution_time_seconds=1.0,
            status="success",
            error_message="",
        )
        objects[f"{root.path}/{simulation_type}/{component}_{simulation_id}.json"] = orjson.dumps(
            record.model_dump(), option=orjson.OPT_INDENT_2
        )
        ids.append(simulation_id)
    objects[f"{root.path}/mode/broken_00000000deadbeef.json"] = b"{not json"
    root.fs.pipe(objects)
    return ids


def test_batched_listing_and_miss_answer_as_the_sequential_reference(
    s3_root, use, logs, monkeypatch, save_kwargs, identity
):
    root = use(machine(s3_root))
    populate(root, MANY)
    monkeypatch.setattr(reference, "get_simulations_dir", lambda: machine(s3_root))
    monkeypatch.setattr(reference, "get_logger", lambda: logs)
    for filters in ({}, {"simulation_type": "mode"}):
        answers = {}
        for side, module in (("native", runvault), ("reference", reference)):
            logs.clear()
            answers[side] = (module.list_simulation_results(**filters), list(logs.records))
        assert answers["native"] == answers["reference"], filters
        assert len(answers["native"][0]) > 0 and len(answers["native"][1]) == (
            0 if filters.get("simulation_type") not in (None, "mode") else 1
        )
    miss = identity(save_kwargs(component_name="absent"))
    assert runvault.find_simulation_result(**miss) is None is reference.find_simulation_result(**miss)


# The fast path's own check: its batched clear against the one-by-one clear
# of the plain code, in one run. On the plain twin both would be the
# one-by-one clear (24 s more on moto), whose answers test_removal.py checks
# on every row.
@pytest.mark.needs("fast_paths")
def test_batched_clear_answers_as_the_rebound_deletion(s3_root, use, logs, monkeypatch):
    batched, one_by_one = machine(s3_root) / "batched", machine(s3_root) / "one_by_one"
    populate(batched, MANY)
    populate(one_by_one, MANY)
    original = runvault.delete_simulation_result
    outcomes = {}
    for name, root in (("batched", batched), ("one_by_one", one_by_one)):
        use(root)
        if name == "one_by_one":
            monkeypatch.setattr(runvault, "delete_simulation_result", lambda i: original(i))
        logs.clear()
        count = runvault.clear_simulation_results(component_name="mmi")
        lines = [(level, str(text).replace(str(root), "<root>")) for level, text in logs.records]
        remaining = [(r.simulation_id, r.component_name) for r in runvault.list_simulation_results()]
        outcomes[name] = (count, lines, remaining)
    assert outcomes["batched"] == outcomes["one_by_one"]
    count, lines, remaining = outcomes["batched"]
    assert count == sum(1 for i in range(MANY) if i % 7 % 3 == 1)
    assert lines[-1] == ("debug", f"Cleared {count} simulation result(s)")
    assert [level for level, _ in lines].count("warning") == 1  # the corrupt object, as the listing found it
    assert not any(component == "mmi" for _, component in remaining)
