"""Fixtures shared by every test folder.

Every test that touches the store works in its own simulations directory: the
store asks `runvault.get_simulations_dir` for it at every call, so rebinding
that module attribute moves the whole store. The store's logger is replaced
the same way, by the one logger stub of the suite.

The `store` fixture runs each test on every kind of root the store has a
backend for (see STORE_BACKENDS). A test that means something on some of them
only says so with `@pytest.mark.backends(*names, reason=...)` or
`@pytest.mark.local_store(reason=...)`; a test module can say it for all its
tests with `pytestmark`. Helpers that tests call directly are in helpers.py.
"""

from __future__ import annotations

import asyncio
import importlib.util
import multiprocessing
import os
import runpy
import subprocess
import sys
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest
from tessaline.core import runvault

from tests.helpers import GeneralPath, LogRecorder
from tests.progress import ProgressLines

SUBINTERPRETERS = Path(__file__).with_name("subinterpreters.py")
REPOSITORY = Path(__file__).resolve().parents[1]
SANITIZED = os.environ.get("TESSALINE_SANITIZE") == "1"


class Dump:
    """Stands in for a model: `model_dump()` gives the value it was made with."""

    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return self.value


RUNVAULT = "tessaline.core.runvault"
ERRWATCH = "tessaline.core.errwatch"

# The client's settings and state, in the order its namespace binds them.
ERRWATCH_STATE_NAMES = (
    "CLIENT_TOKEN",
    "INTAKE_URL",
    "SERVICE",
    "SOURCE",
    "FLUSH_INTERVAL_S",
    "MAX_BUFFER_SIZE",
    "MAX_PAYLOAD_ITEMS",
    "_enabled",
    "_env",
    "_version",
    "_buffer",
    "_buffer_lock",
    "_flush_timer",
)

# module: {function: (__defaults__, __kwdefaults__)}
FUNCTIONS = {
    RUNVAULT: {
        "_compute_simulation_id": (None, None),
        "get_simulation_file_path": (None, None),
        "_find_simulation_file": (None, None),
        "save_simulation_result": (None, {"status": "success", "error_message": "", "pdk_version": ""}),
        "load_simulation_result": (None, None),
        "find_simulation_result": (None, None),
        "_matches_filters": (None, None),
        "list_simulation_results": (
            None,
            dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name", "status"]),
        ),
        "delete_simulation_result": (None, None),
        "clear_simulation_results": (
            None,
            dict.fromkeys(["component_name", "factory_name", "simulation_type", "pdk_name"]),
        ),
    },
    ERRWATCH: {
        "init": (None, None),
        "shutdown": (None, None),
        "track_error": ((None,), None),
        "track_warning": ((None,), None),
        "_resolve_environment": (None, None),
        "_normalize_error": (None, None),
        "_now_ms": (None, None),
        "_enqueue": (None, None),
        "_flush": (None, None),
        "_start_periodic_flush": (None, None),
        "_stop_periodic_flush": (None, None),
    },
}


def load_tool(name: str, path: Path):
    """A module of tools/ or benchmarks/, which are no packages."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_TASKS = Path("/proc/self/task")
# The threads already running when the suite starts run as long as it: one,
# or two in a pytest-xdist worker, whose channel reader blocks in a read and
# holds nothing a forked child needs.
SESSION_THREADS = len(os.listdir(_TASKS)) if _TASKS.is_dir() else 1


def settle_threads(timeout: float = 5.0) -> None:
    """Wait, a few seconds at most, until this process runs only the threads
    it started the suite with: call before a fork.

    A thread that join() has returned for can still be ending in the OS, and a
    child forked meanwhile may inherit a lock that thread held (the sanitizer
    runtime's allocator takes some as a thread ends) and hang. Where the OS
    does not list a process's threads, nothing is waited for.
    """
    if not _TASKS.is_dir():
        return
    deadline = time.monotonic() + timeout
    while len(os.listdir(_TASKS)) > SESSION_THREADS and time.monotonic() < deadline:
        time.sleep(0.005)


def _switched_on(variable: str) -> bool:
    """An environment switch as pyproject.toml's build overrides read it."""
    return os.environ.get(variable, "").strip().lower() in {"1", "true", "yes", "on", "y"}


# What the tests that need them skip: the portable build (tools/dev.sh
# portable) has no native file calls; the plain-paths switch, read by the
# modules at import by this same rule, keeps every fast path closed.
PORTABLE_FILES = _switched_on("TESSALINE_PORTABLE_FILES")
PLAIN_PATHS = _switched_on("TESSALINE_PLAIN_PATHS")


def _native_files_missing() -> str | None:
    if os.name != "posix":
        return "the store's native file calls, which exist on POSIX only"
    if PORTABLE_FILES:
        return "the store's native file calls, which this build leaves out (TESSALINE_PORTABLE_FILES)"
    if PLAIN_PATHS:
        return "the store's native file calls, which TESSALINE_PLAIN_PATHS keeps closed"
    return None


# What a test may need of the platform or of the build, and the reason it gives
# when it skips without it: `@pytest.mark.needs("fork", "posix")`. A test about
# a fast path, which TESSALINE_PLAIN_PATHS keeps closed, needs "fast_paths".
NEEDS = {
    "posix": (os.name == "posix", "POSIX file modes, owners and symbolic links"),
    "fork": ("fork" in multiprocessing.get_all_start_methods(), "processes started by fork"),
    "native_files": (_native_files_missing() is None, _native_files_missing() or ""),
    "fast_paths": (not PLAIN_PATHS, "a fast path, which TESSALINE_PLAIN_PATHS keeps closed"),
}


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", f"needs(*features): skip unless all are here; features: {', '.join(NEEDS)}")
    config.addinivalue_line("markers", "backends(*names, reason): run the `store` rows of these backends only")
    config.addinivalue_line("markers", "local_store(reason): run the `store` rows of local paths only")
    config.addinivalue_line("markers", "native_path: a test or row about the native file calls")
    config.addinivalue_line("markers", "s3: needs the local S3 server (every test that uses it, every S3 row)")
    config.addinivalue_line("markers", "cluster: runs Dask's distributed workers (a LocalCluster of processes)")
    if SESSION_THREADS > 1:
        # CPython warns at every fork while another thread runs; in a
        # pytest-xdist worker the channel reader always does.
        config.addinivalue_line("filterwarnings", "ignore:This process .* is multi-threaded:DeprecationWarning")


def pytest_sessionstart(session: pytest.Session) -> None:
    ProgressLines.register(session.config)


def pytest_runtest_setup(item: pytest.Item) -> None:
    for marker in item.iter_markers("needs"):
        for feature in marker.args:
            present, reason = NEEDS[feature]
            if not present:
                pytest.skip(f"needs {reason}")


@pytest.fixture
def allocated_blocks():
    """`sys.getallocatedblocks`, or a skip where the interpreter counts nothing.

    With PYTHONMALLOC=malloc (the sanitizer runs) the count is always 0, and a
    check that memory does not grow would pass without checking anything.
    """
    if sys.getallocatedblocks() == 0:
        pytest.skip("sys.getallocatedblocks() is 0: this allocator (e.g. PYTHONMALLOC=malloc) keeps no count")
    return sys.getallocatedblocks


@pytest.fixture(scope="session")
def run_in_subinterpreter():
    """`subinterpreters.run_in_subinterpreter`, whichever private module this CPython has."""
    return runpy.run_path(str(SUBINTERPRETERS))["run_in_subinterpreter"]


@pytest.fixture(scope="session")
def subinterpreters_helper() -> Path:
    """Path of the helper module, for scripts run in a child process."""
    return SUBINTERPRETERS


# ---------------------------------------------------------------------------
# The store, on every backend
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class StoreRoot:
    """One kind of simulations directory, reaching one of the store's backends."""

    name: str
    # make(request, local): the root; `local` is a fresh local path for it.
    make: Callable[[pytest.FixtureRequest, Path], object]
    local: bool  # a path of the local file system: modes, links, the OS's own answers
    folders: bool  # a folder exists on its own (an object store's exists only while it holds a file)
    s3: bool = False  # needs the local S3 server
    native: bool = False  # reaches the native file calls (where the build has them)
    every_test: bool = True  # run by every `store` test; else only where a test names it


def _upath(url: str):
    return pytest.importorskip("upath").UPath(url)


# The store's kinds of root, one row each: a standard local path (the native
# file calls), local paths of other classes (the path methods) and fsspec
# roots (the object store, with S3's own requests on S3). Adding a backend
# adds its row here.
STORE_BACKENDS = (
    StoreRoot("native", lambda request, local: local, local=True, folders=True, native=True),
    StoreRoot("subclass", lambda request, local: GeneralPath(local), local=True, folders=True),
    StoreRoot("file url", lambda request, local: _upath(f"file://{local}"), local=True, folders=True),
    StoreRoot(
        "local url", lambda request, local: _upath(f"local://{local}"), local=True, folders=True, every_test=False
    ),
    StoreRoot(
        "memory", lambda request, local: _upath(f"memory://{uuid.uuid4().hex}/simulations"), local=False, folders=False
    ),
    StoreRoot(
        "s3", lambda request, local: request.getfixturevalue("s3_bucket_root")(), local=False, folders=False, s3=True
    ),
)
BACKENDS = {row.name: row for row in STORE_BACKENDS}
# The S3 rows run where the behaviour of the stored files is tested; tests of
# argument checks, function objects and references leave them out (each S3
# row costs requests to a local server, and those tests read no store).
S3_MODULES = ("test_records", "test_listing", "test_removal", "test_layout")


def pytest_generate_tests(metafunc):
    if "store" not in metafunc.fixturenames:
        return
    marker = metafunc.definition.get_closest_marker("backends")
    module = metafunc.module.__name__.rsplit(".", 1)[-1]
    if marker is not None:
        rows = [BACKENDS[name] for name in marker.args]
    else:
        local_only = metafunc.definition.get_closest_marker("local_store") is not None
        rows = [
            row
            for row in STORE_BACKENDS
            if row.every_test and (row.local or not local_only) and (not row.s3 or module in S3_MODULES)
        ]
    # The native row is a native-path row: where a build has no native file
    # calls, it runs the path methods like the subclass row.
    params = [
        pytest.param(
            row.name,
            marks=[mark for mark, has in ((pytest.mark.native_path, row.native), (pytest.mark.s3, row.s3)) if has],
        )
        for row in rows
    ]
    metafunc.parametrize("store", params, indirect=True)


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    # `-m "not s3"` leaves out the S3 server's tests: the builds that differ
    # from the plain one only below the object-store backend (the portable
    # build, the wheel) run that backend through their memory:// rows.
    for item in items:
        if "s3_stand" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.s3)
    # The sweeps under Dask last: distributed keeps a thread of its own
    # (Dask-Offload) for the rest of the process, and every test that forks
    # after it would first wait out settle_threads for a thread that never ends.
    items.sort(key=lambda item: item.get_closest_marker("cluster") is not None)


def close_s3_filesystems(filesystems=()) -> None:
    """Close the session of every s3fs filesystem made so far (and of
    `filesystems`, made outside s3fs's instance cache), then forget them.

    s3fs closes a filesystem's aiohttp session when the instance is collected,
    and only while fsspec's event loop still runs; an instance collected later
    (at exit, after the loop is stopped) leaves "Unclosed client session"
    lines after the test summary.
    """
    import fsspec.asyn
    import s3fs

    for filesystem in [*s3fs.S3FileSystem._cache.values(), *filesystems]:
        client = filesystem._s3creator if filesystem._s3 is not None else None
        if client is not None and filesystem.loop is not None and filesystem.loop.is_running():
            fsspec.asyn.sync(filesystem.loop, client.__aexit__, None, None, None)
            filesystem._s3 = None
    s3fs.S3FileSystem.clear_instance_cache()


def stop_fsspec_io_thread() -> None:
    # fsspec runs its event loop on a daemon thread for the life of the
    # process; stopped here, it holds nothing at exit, and the next use of an
    # async file system starts a new one.
    import fsspec.asyn

    loop, thread = fsspec.asyn.loop[0], fsspec.asyn.iothread[0]
    if loop is None or thread is None:
        return
    # The loop's default executor (name lookups for aiohttp) has threads of
    # its own: joined first, so no thread is left when a later test forks.
    asyncio.run_coroutine_threadsafe(loop.shutdown_default_executor(), loop).result(timeout=30)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(timeout=30)
    if not thread.is_alive():
        loop.close()
        fsspec.asyn.loop[0] = fsspec.asyn.iothread[0] = None


# The S3 stand of tools/s3_stand.py: the S3 servers the tests run against,
# behind the counting proxy that also injects faults.
s3_stand_tool = load_tool("s3_stand", REPOSITORY / "tools" / "s3_stand.py")
# An S3 server of one's own (MinIO, Ceph, AWS, or a radosgw that
# `tools/dev.sh test --s3 rgw` started): every S3 test runs against it, with
# the usual AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, in buckets of its own.
S3_ENDPOINT = os.environ.get("TESSALINE_TEST_S3_ENDPOINT", "").strip()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item):
    # Counting requests and injecting faults need the proxy, which cannot
    # stand before an https endpoint of one's own.
    try:
        return (yield)
    except s3_stand_tool.ProxyUnavailable as error:
        pytest.skip(str(error))


# Module scope: the server and its proxy threads are gone before later test
# files fork children.
@pytest.fixture(scope="module")
def s3_stand():
    """The S3 server of the tests (moto's, started here, unless
    TESSALINE_TEST_S3_ENDPOINT names one), behind a proxy that counts
    requests and injects faults."""
    if SANITIZED:
        # Measured: the S3 tests pass under ASan + UBSan, but at exit
        # LeakSanitizer reports interned strings that s3fs's dependencies
        # create while importing (stacks cut at the uninstrumented
        # interpreter, so no suppression by function can name them).
        pytest.skip("the S3 stack's import-time interned strings read as leaks at exit")
    pytest.importorskip("s3fs")
    pytest.importorskip("boto3")
    if not S3_ENDPOINT:
        pytest.importorskip("moto.server")
    with s3_stand_tool.S3Stand("moto", upstream=S3_ENDPOINT or None) as stand:
        yield stand
    close_s3_filesystems()
    stop_fsspec_io_thread()


def s3_settings(stand) -> dict[str, str]:
    """The S3 library's settings for the tests' server: the stand's keys for a
    local one; for an endpoint of one's own, the keys and region the
    environment gives."""
    if stand.server is not None:
        keys = s3_stand_tool.credentials()
    else:
        keys = {name: os.environ.get(name, "") for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")}
        keys["AWS_DEFAULT_REGION"] = os.environ.get("AWS_DEFAULT_REGION") or "us-east-1"
    return {**keys, "AWS_ENDPOINT_URL": stand.endpoint}


def remove_bucket(client, bucket: str) -> None:
    """Empty `bucket` and remove it (the tests make no versioned bucket)."""
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        doomed = [{"Key": entry["Key"]} for entry in page.get("Contents", [])]
        if doomed:
            client.delete_objects(Bucket=bucket, Delete={"Objects": doomed, "Quiet": True})
    client.delete_bucket(Bucket=bucket)


@pytest.fixture
def s3_bucket_root(s3_stand, monkeypatch):
    """make(folder): a new bucket, and the UPath of s3://<bucket>/<folder>
    through the settings; the buckets are removed afterwards."""
    import boto3
    import s3fs
    from tessaline import settings

    environment = s3_settings(s3_stand)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"):
        monkeypatch.delenv(name, raising=False)
    s3fs.S3FileSystem.clear_instance_cache()
    # Its own keys: a test may change the environment's.
    client = boto3.client(
        "s3",
        endpoint_url=environment["AWS_ENDPOINT_URL"],
        aws_access_key_id=environment["AWS_ACCESS_KEY_ID"],
        aws_secret_access_key=environment["AWS_SECRET_ACCESS_KEY"],
        region_name=environment["AWS_DEFAULT_REGION"],
    )
    buckets = []

    def make(folder: str = "simulations"):
        bucket = f"tessaline-{uuid.uuid4().hex[:12]}"
        region = environment["AWS_DEFAULT_REGION"]
        placed = {} if region == "us-east-1" else {"CreateBucketConfiguration": {"LocationConstraint": region}}
        client.create_bucket(Bucket=bucket, **placed)
        buckets.append(bucket)
        monkeypatch.setenv("TESSALINE_SIMULATIONS_DIR", f"s3://{bucket}/{folder}")
        return settings.get_simulations_dir()

    yield make
    close_s3_filesystems()
    for bucket in buckets:
        remove_bucket(client, bucket)


@pytest.fixture
def backend(request) -> StoreRoot:
    """The row of the backend the `store` of this test is on."""
    name = request.node.callspec.params.get("store", "native") if hasattr(request.node, "callspec") else "native"
    return BACKENDS[name]


@pytest.fixture
def store(request, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """A simulations directory that does not exist yet, on one backend; the store is pointed at it."""
    root = BACKENDS[getattr(request, "param", "native")].make(request, tmp_path / "simulations")
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: root)
    yield root
    if getattr(root, "protocol", None) == "memory" and root.exists():
        root.fs.rm(root.path, recursive=True)


@pytest.fixture
def logs(monkeypatch: pytest.MonkeyPatch) -> LogRecorder:
    """Every logger the store asks for is this recorder."""
    recorder = LogRecorder()
    monkeypatch.setattr(runvault, "log", lambda: recorder)
    return recorder


@pytest.fixture(scope="session")
def run_python():
    """Run a script in a fresh interpreter (no TESSALINE_* settings but the
    plain-paths switch, so the child runs the suite's twin); returns its stdout.

    Leak checking is switched off in the child when the suite runs under
    AddressSanitizer: interpreter start-up and shut-down are not under test there.
    """

    def run(script):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALINE_") or k == "TESSALINE_PLAIN_PATHS"}
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr
        return out.stdout

    return run
