"""What an object store allows that a local disk does not, and what the store
answers then, on S3 (the tests' server) and on memory://: an object whose key
is also a prefix, a root that is an object, folders made as S3 tools make
them, a key the server refuses, a root behind a caching layer, another
machine removing or rewriting an object while a deletion runs, and a listing
that reads many objects at once.

Where the answer goes through a fast path, the `twin` fixture (conftest.py)
runs it on both twins.
"""

from __future__ import annotations

import datetime as dt
import errno

import pytest
from tessaline.core import runvault

from tests.support.backends import STORE_BACKENDS

pytestmark = pytest.mark.backends(
    *(row.name for row in STORE_BACKENDS if not row.local and row.every_test),
    reason="what an object store allows that a local disk does not",
)


def put_object(store, relative: str, data: bytes) -> None:
    """An object written by another machine, beside the store's own."""
    key = f"{store.path}/{relative}"
    if store.protocol == "memory":
        # memory:// refuses a key under another object's key, as a disk would;
        # S3 takes it, so the memory row writes it straight into the store.
        from fsspec.implementations.memory import MemoryFile

        store.fs.store[key] = MemoryFile(store.fs, key, data)
    else:
        store.fs.pipe_file(key, data)
        store.fs.invalidate_cache()


def put_folder(store, relative: str) -> None:
    """A folder at `relative` ("" for the root), made as S3 consoles ("Create
    folder"), `aws s3api put-object --key dir/`, rclone and sync tools make
    one: the zero-byte object "<key>/". memory:// has folders of its own."""
    key = f"{store.path}/{relative}".rstrip("/")
    if store.protocol == "memory":
        store.fs.mkdir(key, create_parents=True)
    else:
        Boto3Machine().pipe_file(f"{key}/", b"")
        store.fs.invalidate_cache()


@pytest.mark.parametrize("folders", [[""], ["circuit"], ["", "circuit", "mode", "empty"]], ids=repr)
def test_folders_made_by_s3_tools_change_no_answer(store, logs, clock, save_kwargs, identity, folders):
    for folder in folders:
        put_folder(store, folder)
    clock(dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3))
    first = runvault.save_simulation_result(**save_kwargs())
    second = runvault.save_simulation_result(**save_kwargs(component_name="mmi"))
    other = runvault.save_simulation_result(**save_kwargs(simulation_type="mode"))
    path = store / "circuit" / f"coupler_{first.simulation_id}.json"
    assert runvault.list_simulation_results() == [other, second, first]
    assert runvault.list_simulation_results(simulation_type="circuit") == [second, first]
    assert runvault.list_simulation_results(simulation_type="empty") == []
    assert runvault.find_simulation_result(**identity(save_kwargs())) == first
    assert runvault.load_simulation_result(first.simulation_id) == first
    assert str(runvault._find_simulation_file(first.simulation_id)) == str(path)
    logs.clear()
    assert runvault.delete_simulation_result(first.simulation_id) is True
    assert logs.at("debug") == [f"Deleted simulation file: {path}"]
    assert runvault.delete_simulation_result(first.simulation_id) is False
    assert runvault.clear_simulation_results(simulation_type="circuit") == 1
    assert runvault.list_simulation_results() == [other]
    assert runvault.clear_simulation_results() == 1
    assert runvault.list_simulation_results() == []
    assert logs.at("warning") == []


def test_a_result_whose_key_is_also_a_prefix_is_one_result(store, logs, save_kwargs, identity):
    record = runvault.save_simulation_result(**save_kwargs())
    name = f"coupler_{record.simulation_id}.json"
    put_object(store, f"circuit/{name}/inner", b"not ours")
    assert runvault.list_simulation_results() == [record]
    assert runvault.list_simulation_results(simulation_type="circuit") == [record]
    assert runvault.find_simulation_result(**identity(save_kwargs())) == record
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert str(runvault._find_simulation_file(record.simulation_id)) == str(store / "circuit" / name)
    assert logs.at("warning") == []
    assert runvault.clear_simulation_results() == 1
    # What is left under the name is a folder, read as a local folder named
    # so would be: skipped with a warning.
    assert runvault.list_simulation_results() == []
    assert logs.at("warning") == [f"Failed to parse simulation file: {store / 'circuit' / name}"]


@pytest.mark.parametrize("content", [b"not a folder", b""], ids=["an object", "an empty object"])
def test_a_root_that_is_an_object_raises_as_a_root_that_is_a_file(store, logs, save_kwargs, identity, content):
    # Only "<root>/", with a slash, is a folder (see above).
    store.fs.pipe_file(store.path, content)
    simulation_id = runvault._compute_simulation_id(**identity(save_kwargs()))
    for operation in (
        runvault.list_simulation_results,
        runvault.clear_simulation_results,
        lambda: runvault.load_simulation_result(simulation_id),
        lambda: runvault.delete_simulation_result(simulation_id),
        lambda: runvault.find_simulation_result(**identity(save_kwargs())),
    ):
        with pytest.raises(NotADirectoryError) as caught:
            operation()
        assert caught.value.errno == errno.ENOTDIR
        assert caught.value.filename == str(store)
    # A type directory under it is simply not there, as under a local file.
    assert runvault.list_simulation_results(simulation_type="circuit") == []
    assert logs.records == []


def takes_a_line_break_in_a_key(store) -> bool:
    """Whether the store takes a key holding a line break, asked of it: moto
    refuses one ("not found"); radosgw, AWS and memory:// take it."""
    key = f"{store.path}/probe\nkey"
    try:
        other_machine(store).pipe_file(key, b"")
    except Exception:  # noqa: BLE001 - any refusal is the answer
        return False
    other_machine(store).rm_file(key)
    return True


def test_a_refused_key_is_named_with_the_answer_and_the_bucket_is_not_blamed(
    store, logs, save_kwargs, identity, monkeypatch
):
    runvault.save_simulation_result(**save_kwargs())  # the bucket is there
    if takes_a_line_break_in_a_key(store):
        # This store takes the key: its file system refuses it here, as moto does.
        write = store.fs.pipe_file

        def refusing(path, value, **kwargs):
            if "\n" in path:
                raise FileNotFoundError("Not Found")
            return write(path, value, **kwargs)

        monkeypatch.setattr(store.fs, "pipe_file", refusing)
    refused = save_kwargs(component_name="line\nbreak")
    file_name = f"line\nbreak_{runvault._compute_simulation_id(**identity(refused))}.json"
    with pytest.raises(FileNotFoundError) as caught:
        runvault.save_simulation_result(**refused)
    path = str(store / "circuit" / file_name)
    assert str(caught.value) == f"Cannot save {path!r}: the store refused this key: Not Found"
    assert isinstance(caught.value.__cause__, FileNotFoundError)
    assert [r.component_name for r in runvault.list_simulation_results()] == ["coupler"]


def test_a_root_behind_a_caching_layer_is_refused_naming_the_setting(store, logs, save_kwargs, identity, monkeypatch):
    upath = pytest.importorskip("upath")
    chained = upath.UPath(f"simplecache::{store}")
    assert type(chained.fs).__name__ == "SimpleCacheFileSystem"
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: chained)
    for operation in (
        lambda: runvault.save_simulation_result(**save_kwargs()),
        lambda: runvault.get_simulation_file_path("circuit", "coupler", "0123456789abcdef"),
        lambda: runvault.find_simulation_result(**identity(save_kwargs())),
        lambda: runvault.load_simulation_result("0123456789abcdef"),
        runvault.list_simulation_results,
        lambda: runvault.delete_simulation_result("0123456789abcdef"),
        runvault.clear_simulation_results,
    ):
        with pytest.raises(ValueError, match=r"\(TESSALINE_SIMULATIONS_DIR\) is reached through .* 'simplecache'"):
            operation()
    assert not store.exists()  # nothing was written behind the cache
    assert logs.records == []


class Boto3Machine:
    """Another machine on the S3 server: a client of its own."""

    def __init__(self) -> None:
        import boto3

        self.client = boto3.client("s3")

    def rm_file(self, key: str) -> None:
        bucket, _, name = key.partition("/")
        self.client.delete_object(Bucket=bucket, Key=name)

    def pipe_file(self, key: str, data: bytes) -> None:
        bucket, _, name = key.partition("/")
        self.client.put_object(Bucket=bucket, Key=name, Body=data)


def other_machine(store):
    # memory:// is one store per process: its file system is every machine's.
    return Boto3Machine() if store.protocol == "s3" else store.fs


def after_each_listing(store, monkeypatch, then) -> None:
    """What each listing of a prefix answers becomes then(path, entries)."""
    if store.protocol == "s3":
        # s3fs lists a prefix in its coroutine _lsdir, whoever asks: its ls,
        # or the store's own listings on s3fs's event loop.
        lsdir = store.fs._lsdir

        async def lsdir_then(path, *args, **kwargs):
            return then(path, await lsdir(path, *args, **kwargs))

        monkeypatch.setattr(store.fs, "_lsdir", lsdir_then)
        return
    listing = store.fs.ls

    def listing_then(path, *args, **kwargs):
        return then(path, listing(path, *args, **kwargs))

    monkeypatch.setattr(store.fs, "ls", listing_then)


@pytest.fixture
def another_machine_after_each_listing(store, monkeypatch):
    """`then(change)`: right after each listing of a type directory, another
    machine runs change() on the store (a removal or a rewrite)."""

    def then(change):
        def after_circuit(path, entries):
            if str(path).rstrip("/").endswith("/circuit"):
                change()
            return entries

        after_each_listing(store, monkeypatch, after_circuit)

    return then


@pytest.mark.parametrize("change", ["removed", "rewritten"])
def test_a_deletion_answers_for_the_object_as_it_is_when_deleted(
    store, logs, save_kwargs, another_machine_after_each_listing, change
):
    # On every server: radosgw takes no account of a DELETE's If-Match, where
    # moto and AWS answer "not found" (see test_remote.py).
    record = runvault.save_simulation_result(**save_kwargs())
    name = f"coupler_{record.simulation_id}.json"
    key = f"{store.path}/circuit/{name}"
    if change == "removed":
        another_machine_after_each_listing(lambda: other_machine(store).rm_file(key))
    else:
        another_machine_after_each_listing(lambda: other_machine(store).pipe_file(key, b"{}"))
    logs.clear()
    deleted = runvault.delete_simulation_result(record.simulation_id)
    # Removed since the scan listed it: not this call's deletion. Rewritten
    # since: still there, so deleted.
    assert deleted is (change == "rewritten")
    assert logs.at("debug") == ([f"Deleted simulation file: {store / 'circuit' / name}"] if deleted else [])
    store.fs.invalidate_cache()
    assert not store.fs.exists(key)


@pytest.mark.backends("memory", reason="S3 keys are UTF-8; a memory:// key is any text")
def test_a_key_no_encoding_takes_is_listed_and_loaded_like_any_other(store, logs, save_kwargs):
    record = runvault.save_simulation_result(**save_kwargs())
    saved = f"{store.path}/circuit/coupler_{record.simulation_id}.json"
    store.fs.mv(saved, f"{store.path}/circuit/ring\ud800_{record.simulation_id}.json")  # by hand
    assert runvault.list_simulation_results() == [record]
    assert runvault.load_simulation_result(record.simulation_id) == record
    assert logs.at("warning") == []


# The most a listing reads at once, in the bytes its listing reports: the
# store's read budget.
READ_BUDGET = 32 << 20
MB = 1 << 20


def test_a_listing_reads_together_what_the_listed_sizes_fit_in_its_budget(store, logs, save_kwargs, monkeypatch):
    # The size the type directory's listing reports for each file, in listing
    # order ("real": its own, a few kB; None: no size). Every file is read
    # whole whatever is reported: the size only shapes which go together.
    reported = {"a": "real", "b": 1, "c": READ_BUDGET + 1, "d": 12 * MB, "e": 12 * MB, "f": 12 * MB}
    reported |= {"g": None, "h": "real", "i": "real"}
    records = []
    for name in reported:
        if name == "h":
            put_object(store, "circuit/h_00000000deadbeef.json", b"{not json")
        else:
            records.append(runvault.save_simulation_result(**save_kwargs(component_name=name)))

    def with_reported_size(entry: dict) -> dict:
        size = reported.get(entry["name"].rsplit("/", 1)[-1][0], "real")
        if size == "real":
            return entry
        entry = {key: value for key, value in entry.items() if key != "size"}
        return entry if size is None else entry | {"size": size}

    cat_ranges, reads = store.fs.cat_ranges, []

    def reading(paths, *args, **kwargs):
        reads.append("".join(path.rsplit("/", 1)[-1][0] for path in paths))
        return cat_ranges(paths, *args, **kwargs)

    after_each_listing(store, monkeypatch, lambda path, entries: [with_reported_size(entry) for entry in entries])
    monkeypatch.setattr(store.fs, "cat_ranges", reading)
    listed = runvault.list_simulation_results(simulation_type="circuit")
    assert listed == sorted(records, key=lambda r: r.simulation_date, reverse=True)
    # Over the budget or of no reported size: alone; 12 + 12 MB fit, a third does not.
    assert reads == ["ab", "c", "de", "f", "g", "hi"]
    assert logs.at("warning") == [f"Failed to parse simulation file: {store / 'circuit' / 'h_00000000deadbeef.json'}"]
