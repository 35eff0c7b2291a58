"""Fixtures shared by every test folder.

Every test that touches the store works in its own simulations directory: the
store asks `runvault.get_simulations_dir` for it at every call, so rebinding
that module attribute moves the whole store. The store's logger is replaced
the same way, by the one logger stub of the suite.

The `store` fixture runs each test on every kind of root the store has a
backend for (see STORE_BACKENDS). A test that means something on some of them
only says so with `@pytest.mark.backends(*names, reason=...)` or
`@pytest.mark.local_store(reason=...)`; a test module can say it for all its
tests with `pytestmark`.

The `twin` fixture runs each behaviour test on both twins of the native
modules in this one process: "fast" (every gate free to open) and "plain"
(every gate closed, as TESSALINE_PLAIN_PATHS=1 closes them). Every test of
tests/runvault and tests/errwatch, and the module-state and thread-stress
tests, use it; a test that `needs("fast_paths")` or `needs("native_files")`
runs on the fast twin only. `--twins fast` (or `plain`) runs one twin alone.
What tests call or read directly is in tests/support/.
"""

from __future__ import annotations

import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from tessaline.core import runvault

from tests.support import s3_stand as s3_stand_tool
from tests.support import subinterpreters
from tests.support.backends import BACKENDS, S3_MODULES, STORE_BACKENDS, StoreRoot
from tests.support.helpers import LogRecorder
from tests.support.progress import ProgressLines
from tests.support.s3 import S3_ENDPOINT, close_s3_filesystems, remove_bucket, s3_settings, stop_fsspec_io_thread
from tests.support.suite import NEEDS, SANITIZED
from tests.support.threads import SESSION_THREADS
from tests.support.twins import PLAIN_S3_ROWS, PROCESS_TWIN, TWINS, keep_plain_paths_only


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--twins",
        choices=("both", "fast", "plain"),
        default="both",
        help="the twins of the native modules that the behaviour tests run on (default: both)",
    )


def _twins(config: pytest.Config) -> list[str]:
    chosen = config.getoption("twins")
    twins = [name for name in TWINS if chosen in ("both", name)]
    if not twins:
        raise pytest.UsageError(f"--twins {chosen}: TESSALINE_PLAIN_PATHS=1 keeps every gate closed in this process")
    return twins


def pytest_configure(config: pytest.Config) -> None:
    _twins(config)  # a usage error before any collection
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
    return subinterpreters.run_in_subinterpreter


# ---------------------------------------------------------------------------
# The store, on every backend (tests/support/backends.py)
# ---------------------------------------------------------------------------


def pytest_generate_tests(metafunc):
    if "twin" in metafunc.fixturenames:
        metafunc.parametrize("twin", _twins(metafunc.config), indirect=True)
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


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    # `-m "not s3"` leaves out the S3 server's tests: the builds that differ
    # from the plain one only below the object-store backend (the portable
    # build, the wheel) run that backend through their memory:// rows.
    for item in items:
        if "s3_stand" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.s3)
    # Plain rows that cannot run: see `_plain_row_left_out`.
    left_out = {item for item in items if _plain_row_left_out(item)}
    if left_out:
        config.hook.pytest_deselected(items=list(left_out))
        items[:] = [item for item in items if item not in left_out]
    # The sweeps under Dask last: distributed keeps a thread of its own
    # (Dask-Offload) for the rest of the process, and every test that forks
    # after it would first wait out settle_threads for a thread that never ends.
    items.sort(key=lambda item: item.get_closest_marker("cluster") is not None)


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


# What the plain twin keeps closed: a test (or a row) that needs it runs on
# the fast twin only.
_FAST_TWIN_FEATURES = {"fast_paths", "native_files"}


def _plain_row_left_out(item: pytest.Item) -> bool:
    """Whether `item` is a plain row that this run leaves out: one of a test
    about a fast path alone, or an S3 row where PLAIN_S3_ROWS is off. Under
    TESSALINE_PLAIN_PATHS=1 (no fast rows) the first kind stays and skips."""
    callspec = getattr(item, "callspec", None)
    if callspec is None or callspec.params.get("twin") != "plain" or PROCESS_TWIN != "fast":
        return False
    needs = {feature for marker in item.iter_markers("needs") for feature in marker.args}
    return bool(needs & _FAST_TWIN_FEATURES) or (not PLAIN_S3_ROWS and item.get_closest_marker("s3") is not None)


@pytest.fixture
def twin(request) -> str:
    """The twin of the native modules this test runs on, "fast" or "plain".

    On the plain twin every gate of both modules is closed for the test, and
    the processes it starts get TESSALINE_PLAIN_PATHS=1, so they run it too.
    """
    name = getattr(request, "param", PROCESS_TWIN)
    if name == PROCESS_TWIN:
        yield name
        return
    # A patch of its own: a test may undo its `monkeypatch` midway.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TESSALINE_PLAIN_PATHS", "1")
        keep_plain_paths_only(True)
        try:
            yield name
        finally:
            keep_plain_paths_only(False)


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
