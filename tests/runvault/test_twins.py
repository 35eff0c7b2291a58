"""Both twins of every store operation, compared under the same condition.

Native (a standard PosixPath root) and plain (the path's own methods) must
give the same value or exception, the same log lines and the same audit
events, for ordinary stores and for the awkward ones: unreadable or
unsearchable directories seen by an unprivileged user, an oversized file,
a root the file system cannot name, type filters that name no directory,
failed saves, and pathlib methods replaced by wrappers.

The harness (tests/support/helpers.py, `observe`) runs one store operation on both
twins and records everything a caller can see: the return value, the
exception (type, errno, filename, filename2, text), the logger lines and the
audit events, with the root and the random temporary file names written the
same way for both. Audit hooks cannot be removed, and a dropped privilege
cannot be taken back: `in_child` runs the comparison in a forked child and
sends the records back.
"""

from __future__ import annotations

import errno
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path

import pytest
from tessaline.core import runvault

from tests.support.helpers import GeneralPath, Normal, identity_of, listen_to_audit_events, save_kwargs
from tests.support.helpers import observe as observe_call
from tests.support.threads import settle_threads

pytestmark = [
    pytest.mark.needs("posix", "fork"),
    pytest.mark.usefixtures("logs"),
]

NOBODY = 65534


SAVED_ID = runvault._compute_simulation_id(**identity_of(save_kwargs()))

# Each operation as it is called on a store, by name.
OPERATIONS = {
    "lookup": lambda: runvault._find_simulation_file(SAVED_ID),
    "load": lambda: runvault.load_simulation_result(SAVED_ID),
    "find": lambda: runvault.find_simulation_result(**identity_of(save_kwargs())),
    "list": lambda: runvault.list_simulation_results(),
    "list one type": lambda: runvault.list_simulation_results(simulation_type="circuit"),
    "delete": lambda: runvault.delete_simulation_result(SAVED_ID),
    "clear": lambda: runvault.clear_simulation_results(),
    "save": lambda: runvault.save_simulation_result(**save_kwargs()),
    "path": lambda: runvault.get_simulation_file_path("new-type", "coupler", SAVED_ID),
}
STORE_OPERATIONS = list(OPERATIONS)
# Type filters that saving would refuse: they name no type directory.
REFUSED_TYPES = ["..", ".", "", "/", "/tmp", "a/b", "a\\b", "a\0b"]
for _refused in REFUSED_TYPES:
    OPERATIONS[f"list type {_refused!r}"] = lambda t=_refused: runvault.list_simulation_results(simulation_type=t)
    OPERATIONS[f"clear type {_refused!r}"] = lambda t=_refused: runvault.clear_simulation_results(simulation_type=t)


def observe(root, operation: str) -> dict:
    """Everything a caller sees of one operation on a store at `root`."""
    return observe_call(root, OPERATIONS[operation])


def warm_up() -> None:
    """First calls import modules lazily (which opens and lists files): not part of any operation."""
    with tempfile.TemporaryDirectory() as scratch:
        for operation in OPERATIONS:
            observe(Path(scratch) / "warm", operation)
            observe(GeneralPath(scratch) / "warm", operation)


def scratch_directory() -> Path:
    """A directory any user can reach."""
    base = Path(tempfile.mkdtemp(prefix="tsl-twins-", dir="/tmp"))
    base.chmod(0o755)
    return base


def in_child(body, *, user: int | None = None, audit: bool = True):
    """body() in a forked child (as `user` once body's setup is done), its JSON-able result back."""
    read_end, write_end = os.pipe()
    settle_threads()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            if audit:
                listen_to_audit_events()
            warm_up()
            payload = {"result": body(lambda: drop_privileges(user))}
        except BaseException:
            payload = {"crash": traceback.format_exc()}
            status = 1
        with os.fdopen(write_end, "w") as out:
            json.dump(payload, out)
        os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as incoming:
        text = incoming.read()
    _, status = os.waitpid(pid, 0)
    assert text, f"the child died (wait status {status})"
    payload = json.loads(text)
    assert "crash" not in payload, payload.get("crash")
    return payload["result"]


def drop_privileges(user: int | None) -> None:
    if user is not None:
        os.setgroups([])
        os.setgid(user)
        os.setuid(user)


def can_drop_privileges() -> bool:
    return hasattr(os, "fork") and os.geteuid() == 0


def files_under(root: Path) -> dict:
    """Every file below `root` with its size, as far as it can be seen."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = Path(directory, name)
            try:
                found[str(path.relative_to(root))] = path.stat().st_size
            except OSError:
                found[str(path.relative_to(root))] = None
    return found


def twins(setup, operation: str, *, user: int | None = None, before=None, child: bool = True):
    """Both twins of `operation`, each on its own fresh store made by setup(root).

    Gives {"native": seen, "plain": seen}, each with "files" after the call."""

    def body(drop):
        base = scratch_directory()
        roots = {}
        for twin in ("native", "plain"):
            root = base / twin / "simulations"
            root.parent.mkdir()
            root.parent.chmod(0o755)
            setup(root)
            roots[twin] = root if twin == "native" else GeneralPath(root)
        drop()
        if before is not None:
            before()
        seen = {twin: observe(root, operation) for twin, root in roots.items()}
        for twin, root in roots.items():
            seen[twin]["files"] = {Normal(root).text(k): v for k, v in files_under(Path(root)).items()}
        return {"base": str(base), "seen": seen}

    outcome = in_child(body, user=user) if child else body(lambda: None)
    remove_tree(Path(outcome["base"]))
    return outcome["seen"]


def remove_tree(base: Path) -> None:
    import shutil

    for directory, _, _ in os.walk(base):
        os.chmod(directory, 0o755)
    shutil.rmtree(base)


needs_root = pytest.mark.skipif(not can_drop_privileges(), reason="needs root to run a child as another user")
RESULT = f"circuit/coupler_{SAVED_ID}.json"


def stored(root: Path) -> None:
    """One saved result, a damaged file, a stray text file and a loose file in the root."""
    observe(Path(root), "save")
    (root / "circuit" / "broken_0000000000000000.json").write_bytes(b"{not json")
    (root / "circuit" / "notes.txt").write_bytes(b"")
    (root / f"loose_{SAVED_ID}.json").write_bytes(b"{}")
    (root / "mode").mkdir()


def empty(root: Path) -> None:
    pass


def oversized(root: Path) -> None:
    stored(root)
    with open(root / "circuit" / "huge.json", "wb") as huge:
        huge.truncate(1 << 40)  # sparse: takes no disk space


def result_is_a_directory(root: Path) -> None:
    """The rename over the result fails."""
    stored(root)
    (root / RESULT).unlink()
    (root / RESULT).mkdir()
    (root / RESULT / "keep").write_bytes(b"")


def unsearchable_root(root: Path) -> None:
    stored(root)
    root.chmod(0o744)  # listed, not searched


def unreadable_type_directory(root: Path) -> None:
    stored(root)
    (root / "circuit").chmod(0o311)  # searched, not listed


def read_only_type_directory(root: Path) -> None:
    (root / "circuit").mkdir(parents=True)
    (root / "circuit").chmod(0o555)


def read_only_type_directory_with_writable_result(root: Path) -> None:
    stored(root)
    (root / RESULT).chmod(0o666)
    (root / "circuit").chmod(0o555)


def assert_same(seen: dict) -> None:
    assert seen["native"] == seen["plain"]


SANITIZED = os.environ.get("TESSALINE_SANITIZE") == "1"
# The sanitizers' allocator aborts on a terabyte request instead of failing it.
oversized_case = pytest.param(oversized, marks=pytest.mark.skipif(SANITIZED, reason="allocation failure under ASan"))


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("setup", [empty, stored, oversized_case, result_is_a_directory], ids=lambda f: f.__name__)
def test_twins_agree(setup, operation):
    seen = twins(setup, operation)
    assert_same(seen)
    native = seen["native"]
    if setup is oversized and operation == "list":
        assert ["warning", "Failed to parse simulation file: <root>/circuit/huge.json"] in native["logs"]
        assert len(native["value"]) == 1
    if setup is result_is_a_directory and operation == "save":
        # A failed rename names the result file alone, and the temporary file is gone.
        assert native["error"] == {
            "type": "IsADirectoryError",
            "errno": errno.EISDIR,
            "filename": ["str", f"<root>/{RESULT}"],
            "filename2": None,
            "text": f"[Errno 21] Is a directory: '<root>/{RESULT}'",
        }
        assert not any(".tsl-" in name for name in native["files"])
    if setup is stored and operation in ("lookup", "load", "list"):
        assert native["events"], "audit events fire on the native twin too"
    if operation.startswith(("list type", "clear type")):
        # Refused type filters read nothing and log nothing.
        assert native == {
            "value": [] if operation.startswith("list") else 0,
            "logs": [],
            "events": [],
            "files": native["files"],
        }


def test_an_oversized_file_is_skipped_in_process_by_both_twins():
    """Reading a terabyte fails inside the listing's guard as the MemoryError it catches."""
    if SANITIZED:
        pytest.skip("allocation failure under ASan")
    for operation, value in (("list", 1), ("clear", 1)):
        seen = twins(oversized, operation, child=False)
        assert_same(seen)
        assert ["warning", "Failed to parse simulation file: <root>/circuit/huge.json"] in seen["native"]["logs"]
        assert len(seen["native"]["value"]) == 1 if operation == "list" else seen["native"]["value"] == value


def test_audit_events_of_a_save_and_of_directory_creation():
    seen = twins(empty, "save")
    assert_same(seen)
    events = [event for event, _ in seen["native"]["events"]]
    assert events == ["os.mkdir", "os.mkdir", "os.mkdir", "open", "os.rename"]
    assert seen["native"]["events"][0] == ["os.mkdir", [["str", "<root>/circuit"], ["int", 0o777], ["int", -1]]]
    assert seen["native"]["events"][-1][1] == [
        ["str", "<root>/circuit/.tsl-<random>.tmp"],
        ["str", f"<root>/{RESULT}"],
        ["int", -1],
        ["int", -1],
    ]
    again = twins(stored, "save")  # an existing directory still costs one mkdir call
    assert_same(again)
    assert [event for event, _ in again["native"]["events"]] == ["os.mkdir", "open", "os.rename"]


@needs_root
@pytest.mark.parametrize("operation", STORE_OPERATIONS)
@pytest.mark.parametrize(
    "setup",
    [
        unsearchable_root,
        unreadable_type_directory,
        read_only_type_directory,
        read_only_type_directory_with_writable_result,
    ],
    ids=lambda f: f.__name__,
)
def test_twins_agree_for_an_unprivileged_user(setup, operation):
    seen = twins(setup, operation, user=NOBODY)
    assert_same(seen)
    native = seen["native"]
    # Up to 3.13 pathlib's exists() and is_dir() raise what stat met here;
    # from 3.14 on they answer False. Either way the twins agree, and an
    # error names its file by a str.
    if setup is unsearchable_root and "error" in native:
        assert native["error"]["type"] == "PermissionError"
        assert native["error"]["filename"][0] == "str"


@needs_root
def test_a_save_refused_by_the_directory_names_the_result_file():
    seen = twins(read_only_type_directory, "save", user=NOBODY)
    assert_same(seen)
    assert seen["native"]["error"] == {
        "type": "PermissionError",
        "errno": errno.EACCES,
        "filename": ["str", f"<root>/{RESULT}"],
        "filename2": None,
        "text": f"[Errno 13] Permission denied: '<root>/{RESULT}'",
    }
    assert seen["native"]["files"] == {}


@needs_root
def test_a_writable_result_in_a_closed_directory_is_written_in_place():
    seen = twins(read_only_type_directory_with_writable_result, "save", user=NOBODY)
    assert_same(seen)
    assert "error" not in seen["native"]
    assert [event for event, _ in seen["native"]["events"]] == ["os.mkdir", "open", "os.remove", "open"]
    assert not any(".tsl-" in name for name in seen["native"]["files"])


def limit_file_size():
    import resource  # POSIX only

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def test_a_save_too_large_for_the_limit_names_the_result_file_and_keeps_the_old_one():
    seen = twins(stored, "save", before=limit_file_size)
    assert_same(seen)
    error = seen["native"]["error"]
    assert (error["type"], error["errno"], error["filename"], error["filename2"]) == (
        "OSError",
        errno.EFBIG,
        ["str", f"<root>/{RESULT}"],
        None,
    )
    files = seen["native"]["files"]
    assert not any(".tsl-" in name for name in files)
    assert files[RESULT] > 64  # the old result, whole


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_root_the_file_system_cannot_name(operation, tmp_path):
    def body(drop):
        root = tmp_path / "x\ud800" / "simulations"
        return {twin: observe(path, operation) for twin, path in (("native", root), ("plain", GeneralPath(root)))}

    seen = in_child(body)
    assert_same(seen)
    expected = {
        "lookup": None,
        "load": None,
        "find": None,
        "list": [],
        "list one type": [],
        "delete": False,
        "clear": 0,
    }
    if operation in expected:
        assert seen["native"] == {"value": expected[operation], "logs": [], "events": []}
    elif operation in ("save", "path"):
        assert seen["native"]["error"]["type"] == "UnicodeEncodeError"


# A process's address-space limit caps its allocations, except where a
# user-mode emulator (qemu, running another machine's build) accepts the limit
# and ignores it: an endless read there ends with the kernel's OOM killer.
# bytes(n) takes zeroed pages it never touches, so the probe costs no memory
# where the limit is ignored.
ADDRESS_SPACE_PROBE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
if resource.getrlimit(resource.RLIMIT_AS)[0] != 2 << 30:
    raise SystemExit(1)
try:
    bytes(3 << 30)
except MemoryError:
    raise SystemExit(0)
raise SystemExit(1)
"""


def address_space_limit_holds() -> bool:
    return subprocess.run([sys.executable, "-c", ADDRESS_SPACE_PROBE], check=False).returncode == 0


@pytest.mark.skipif(SANITIZED, reason="allocation limits and the sanitizers")
def test_an_endless_file_under_a_memory_limit_is_skipped_with_a_warning():
    if not address_space_limit_holds():
        pytest.skip("this process's address-space limit is not enforced (an emulator)")

    def endless(root):
        stored(root)
        (root / "circuit" / "zero.json").symlink_to("/dev/zero")

    def limit_memory():
        import resource  # POSIX only

        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))

    for operation in ("list", "clear"):
        seen = twins(endless, operation, before=limit_memory)
        assert_same(seen)
        assert ["warning", "Failed to parse simulation file: <root>/circuit/zero.json"] in seen["native"]["logs"]


# pathlib methods the store's twins call, directly or inside other methods.
# iterdir() and glob() make their children with private methods that change
# between versions: whichever of them the running pathlib has.
CHILD_PATH_METHODS = [
    name for name in ("_make_child_relpath", "_from_parsed_string", "_from_dir_entry") if hasattr(pathlib.Path, name)
]
PATCHED = [
    "read_bytes",
    "write_bytes",
    "exists",
    "is_dir",
    "iterdir",
    "glob",
    "mkdir",
    "unlink",
    "replace",
    "with_name",
    "stat",
    "open",
    *CHILD_PATH_METHODS,
    "__truediv__",
    "__fspath__",
]


@pytest.mark.parametrize("method", PATCHED)
def test_a_patched_path_method_is_called_alike_by_both_twins(method, monkeypatch):
    owner = next(cls for cls in pathlib.Path.__mro__ if method in vars(cls))
    original = vars(owner)[method]
    calls = []

    def relative(value):
        return re.sub(
            r".*/tsl-twins-[^/]*(/(native|plain))?",
            "<base>",
            re.sub(r"\.tsl-[0-9a-f]{16}\.tmp", ".tsl-<random>.tmp", value),
        )

    def wrapper(self, *args, **kwargs):
        # Calls on paths outside both stores are the harness's own.
        twin = re.search(r"/tsl-twins-[^/]*/(native|plain)", str(self))
        calls.append(
            [
                twin.group(1) if twin else None,
                method,
                relative(str(self)),
                [relative(os.fspath(a)) if isinstance(a, (Path, str, os.DirEntry)) else a for a in args],
                sorted(kwargs),
            ]
        )
        return original(self, *args, **kwargs)

    monkeypatch.setattr(owner, method, wrapper)
    total = 0
    for operation in ["lookup", "load", "find", "list", "delete", "clear", "save", "path"]:
        calls.clear()
        twins(stored, operation, child=False)
        recorded = {twin: [call[1:] for call in calls if call[0] == twin] for twin in ("native", "plain")}
        assert recorded["native"] == recorded["plain"], operation
        total += len(recorded["native"])
    assert total, "the patched method is called at all"
