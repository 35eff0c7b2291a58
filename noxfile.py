"""Every check of tessaline, one nox session each.

`tools/dev.sh -l` lists them; `tools/dev.sh SESSION [ARGS]` runs one (dev.sh
only installs nox and uv from tools/runner-requirements.txt, then hands over:
`tools/dev.sh test` is `nox -s test-3.12`, `tools/dev.sh --python 3.13 test -x`
is `nox -s test-3.13 -- -x`). Arguments after the session go to pytest (or to
the program the session runs).

Each version builds into its own virtual environment inside the clone (.venv
for 3.12, .venv-3.13, ...; .venv-sanitize, .venv-portable, ...) and its own
CMake tree under build/, so a later run rebuilds only what changed. Versions
come from tools/constraints.txt. 3.14 and 3.15 run inside the Debian root of
tools/debian-root.sh where the machine has no interpreter of its own.
"""

from __future__ import annotations

import configparser
import glob
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import nox
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parent
CONSTRAINTS = "tools/constraints.txt"
VERSIONS = ("3.12", "3.13", "3.14", "3.15")
DEFAULT_VERSION = "3.12"
# The versions the Debian root provides where the machine has none.
ROOT_VERSIONS = ("3.14", "3.15")

# The matrix CI runs: the S3 server of each version's suite (None: without
# the S3 tests, -m "not s3"). What the S3 tests reach below the store is s3fs
# and the server, the same library code on every version; the memory:// rows
# still run the object store everywhere. Each run covers both twins
# (docs/development.md, "Both twins").
TEST_S3 = {"3.12": "moto", "3.13": None, "3.14": "rgw", "3.15": None}
S3_SERVERS = ("moto", "rgw", "none")

nox.options.default_venv_backend = "none"
nox.options.sessions = ["lint", f"test-{DEFAULT_VERSION}"]

# Unattended pip and uv everywhere (CI runs with no stdin).
os.environ.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
if os.environ.get("CI") == "true" or not sys.stdout.isatty():
    os.environ["PIP_PROGRESS_BAR"] = "off"
# Copies, not hard links into uv's cache, which may sit on another file system.
os.environ.setdefault("UV_LINK_MODE", "copy")
# Nothing from outside the virtual environment may shadow the installed package.
os.environ.pop("PYTHONPATH", None)
os.environ.pop("PYTHONHOME", None)


def pyproject() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)


def requirements(extra: str | None = None) -> list[str]:
    """The build backend, the build group (CMake, ninja), the runtime
    dependencies and, when named, the extra's."""
    data = pyproject()
    project = data["project"]
    wanted = data["build-system"]["requires"] + data["dependency-groups"]["build"] + project["dependencies"]
    return wanted + (project["optional-dependencies"][extra] if extra else [])


@contextmanager
def stage(session: nox.Session, title: str) -> Iterator[None]:
    """One set-up step under a heading, then how long it took."""
    started = time.monotonic()
    session.log(title)
    yield
    session.log(f"{title}: done in {time.monotonic() - started:.0f} s")


def host_interpreter(version: str) -> str | None:
    """A CPython `version` of this machine (on PATH, else in pyenv, newest
    patch first), as the executable it reports; None without one."""
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which(f"python{version}")]
    candidates += [f"{d}/bin/python{version}" for d in sorted(glob.glob(f"{pyenv}/versions/{version}*"), reverse=True)]
    for candidate in filter(None, candidates):
        # A pyenv shim may exist and still not resolve to this version here.
        found = subprocess.run(
            [candidate, "-c", f"import sys; assert sys.version_info[:2] == {tuple(map(int, version.split('.')))}; "
             "print(sys.executable)"],
            capture_output=True, text=True, check=False,
        )  # fmt: skip
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.strip()
    return None


class Env:
    """A virtual environment of one CPython version inside the clone, with
    what runs in it: here, or inside the Debian root (tools/debian-root.sh)
    for a version the machine lacks or for another machine."""

    def __init__(self, session: nox.Session, version: str, path: str, machine: str | None = None) -> None:
        self.session, self.version, self.path = session, version, path
        self.machine = machine or platform.machine()
        foreign = self.machine != platform.machine()
        self.interpreter = None if foreign else host_interpreter(version)
        self.in_root = sys.platform == "linux" and (foreign or (version in ROOT_VERSIONS and not self.interpreter))
        if self.interpreter is None and not self.in_root:
            session.error(
                f"no CPython {version} found: put python{version} on PATH, or install it with pyenv install {version}"
            )
        self.python = f"{path}/bin/python"

    def run(self, *args: str, env: dict[str, str] | None = None) -> None:
        """ARGS with the environment's bin first on PATH, where its interpreter is."""
        bin_dir = str(ROOT / self.path / "bin")
        if not self.in_root:
            path = f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"
            self.session.run(*args, env={**(env or {}), "PATH": path}, external=True)
            return
        arch = {"x86_64": "amd64", "aarch64": "arm64"}[self.machine]
        # The root sets its own PATH, so it is given inside.
        path = f"PATH={bin_dir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        self.session.run(
            "tools/debian-root.sh", "--arch", arch, "run", "env", path, *args, env=env, external=True
        )  # fmt: skip

    def made(self) -> bool:
        """Whether a virtual environment of this version is already there."""
        config = ROOT / self.path / "pyvenv.cfg"
        if not (config.is_file() and os.path.lexists(ROOT / self.python)):
            return False
        parser = configparser.ConfigParser()
        parser.read_string("[venv]\n" + config.read_text(encoding="utf-8"))
        found = parser["venv"].get("version_info") or parser["venv"].get("version", "")
        return found.split(".")[:2] == self.version.split(".")

    def ensure(self) -> Env:
        """Make the environment unless it is one, with pip and uv in it."""
        if not self.made():
            if os.path.lexists(ROOT / self.path):
                self.session.log(f"{self.path} is not a working Python {self.version} environment; recreating it")
                shutil.rmtree(ROOT / self.path)
            interpreter = f"/usr/bin/python{self.version}" if self.in_root else self.interpreter
            self.session.log(f"Creating {self.path} with {interpreter}")
            self.run(interpreter, "-m", "venv", self.path)
        if not os.path.lexists(ROOT / self.path / "bin" / "uv"):
            # uv installs the sets (seconds where pip takes a minute); pip builds the package.
            with stage(self.session, f"Installing pip and uv into {self.path}"):
                self.run(self.python, "-m", "pip", "install", "--quiet", "--constraint", CONSTRAINTS, "-U", "pip", "uv")
        return self

    def install(self, *wanted: str) -> None:
        """Install requirements with uv, pinned by tools/constraints.txt (a set
        already installed takes uv a fraction of a second)."""
        self.run(
            f"{self.path}/bin/uv", "pip", "install", "--quiet", "--python", self.python, "-c", CONSTRAINTS, *wanted
        )

    def install_package(self, extra: str | None = None, env: dict[str, str] | None = None) -> None:
        """The requirements (with EXTRA's), then the package built from this
        tree incrementally: --no-build-isolation keeps CMake's build tree under
        build/ valid, --verbose lets its progress lines through."""
        with stage(self.session, f"Installing the {extra or 'runtime'} dependencies into {self.path}"):
            self.install(*requirements(extra))
        with stage(self.session, f"Building the native modules and installing tessaline into {self.path}"):
            self.run(
                self.python, "-m", "pip", "install", "--verbose", "--no-deps", "--no-build-isolation", ".", env=env
            )
        # The package must come from site-packages, never from the source tree.
        self.run(self.python, "-P", "-c", SHADOW_CHECK)

    def ask(self, code: str) -> str:
        """What CODE prints, run by the environment's interpreter where it is
        (the answer comes back through a file under build/, seen from both)."""
        (ROOT / "build").mkdir(exist_ok=True)
        with tempfile.NamedTemporaryFile("r", dir=ROOT / "build", prefix="answer-") as answer:
            self.run("sh", "-c", '"$0" -P -c "$1" >"$2"', self.python, code, answer.name)
            return answer.read().strip()

    def pytest(self, args: list[str], s3: str | None = None, env: dict[str, str] | None = None) -> None:
        """The suite; with S3 given as rgw, against radosgw, which
        tools/s3_stand.py starts for the run and stops after it. "No tests
        collected" is a failure."""
        stand = [self.python, "-P", "tools/s3_stand.py", "--server", s3, "--run", "--"] if s3 == "rgw" else []
        try:
            self.run(*stand, self.python, "-P", "-m", "pytest", *args, env=env)
        except nox.command.CommandFailed as failure:
            if failure.return_code == 5:
                self.session.log("pytest collected no tests")
            raise


SHADOW_CHECK = """
import os, sys, tessaline
location = os.path.realpath(tessaline.__file__)
if not location.startswith(os.path.realpath(sys.prefix) + os.sep):
    sys.exit(f"tessaline was imported from {location}, not from the virtual environment")
"""


def venv_of(version: str, variant: str = "") -> str:
    """.venv for the default version, .venv-3.13 for 3.13; -VARIANT after it."""
    base = ".venv" if version == DEFAULT_VERSION else f".venv-{version}"
    return f"{base}-{variant}" if variant else base


def s3_option(session: nox.Session, default: str | None) -> tuple[str | None, list[str]]:
    """A leading `--s3 moto|rgw|none` in the arguments picks the S3 server
    (none: without the S3 tests); the rest goes to pytest."""
    args = list(session.posargs)
    server = default or "none"
    if args[:1] == ["--s3"] and len(args) > 1:
        server, args = args[1], args[2:]
    elif args and args[0].startswith("--s3="):
        server, args = args[0].removeprefix("--s3="), args[1:]
    if server not in S3_SERVERS:
        session.error(f"--s3 takes {', '.join(S3_SERVERS)}, not {server}")
    return (None, ["-m", "not s3", *args]) if server == "none" else (server, args)


def per_version(describe: Callable[[str], str]) -> Callable:
    """Register the check as one session a version: NAME-3.12 ... NAME-3.15,
    tagged NAME (`nox -t NAME` runs them all), DESCRIBE(version) in `nox -l`."""

    def register(check: Callable[[nox.Session, str], None]) -> Callable:
        for version in VERSIONS:

            def run(session: nox.Session, version: str = version) -> None:
                check(session, version)

            run.__doc__ = describe(version)
            nox.session(name=f"{check.__name__}-{version}", tags=[check.__name__])(run)
        return check

    return register


def where(version: str) -> str:
    return " (in the Debian root where the machine has none)" if version in ROOT_VERSIONS else ""


def s3_words(server: str | None) -> str:
    return {"moto": "S3 tests against moto", "rgw": "S3 tests against radosgw", None: "without the S3 tests"}[server]


@nox.session(name="debian-root")
def debian_root(session: nox.Session) -> None:
    """Make the Debian unstable root (CPython 3.14 and 3.15, radosgw) unless it is made."""
    session.run("tools/debian-root.sh", "path", external=True)


@nox.session(venv_backend="uv")
def lint(session: nox.Session) -> None:
    """clang-format and ruff checks (tools/lint-requirements.txt)."""
    session.install("-r", "tools/lint-requirements.txt")
    failed = False
    # Every check runs, whatever the one before found.
    for check in (
        ["clang-format", "--dry-run", "--Werror", *cpp_sources()],
        ["ruff", "check", "."],
        ["ruff", "format", "--check", "."],
    ):
        try:
            session.run(*check)
        except nox.command.CommandFailed:
            failed = True
    if failed:
        session.error("lint found problems; tools/dev.sh format fixes the layout ones")


@nox.session(name="format", venv_backend="uv")
def format_(session: nox.Session) -> None:
    """Rewrite the tree in the layout lint checks."""
    session.install("-r", "tools/lint-requirements.txt")
    session.run("clang-format", "-i", *cpp_sources())
    session.run("ruff", "check", "--fix", "--quiet", ".", success_codes=[0, 1])
    session.run("ruff", "format", "--quiet", ".")


def cpp_sources() -> list[str]:
    """The C++ sources clang-format keeps in shape (.clang-format)."""
    found = subprocess.run(["git", "ls-files", "--", "core/*.cpp", "core/*.hpp"], cwd=ROOT, capture_output=True)
    return found.stdout.decode().split()


@per_version(lambda v: f"the suite on CPython {v}{where(v)}, {s3_words(TEST_S3[v])} (--s3 moto|rgw|none first)")
def test(session: nox.Session, version: str) -> None:
    server, args = s3_option(session, TEST_S3[version])
    python = Env(session, version, venv_of(version)).ensure()
    python.install_package("test")
    python.pytest(args, s3=server)


@nox.session
def sanitize(session: nox.Session) -> None:
    """The suite on CPython 3.12 under ASan + UBSan (.venv-sanitize)."""
    # One sanitizer environment, on the default version: tools/lsan.supp is
    # measured against that interpreter.
    python = Env(session, DEFAULT_VERSION, ".venv-sanitize").ensure()
    # pyproject.toml turns the variable into a CMake option, in a build tree of its own.
    python.install_package("test", env={"TESSALINE_SANITIZE": "1"})
    module = python.ask("import importlib.util; print(importlib.util.find_spec('tessaline.core.runvault').origin)")
    linked = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    if "libasan" not in linked:
        session.error(f"{module} is not built with AddressSanitizer (is TESSALINE_SANITIZE honoured by the build?)")
    asan, ubsan = (sanitizer_runtime(session, linked, name) for name in ("libasan", "libubsan"))
    # The interpreter is not instrumented, so the ASan runtime is loaded first;
    # PYTHONMALLOC=malloc sends every object allocation through ASan's malloc.
    # TESSALINE_SANITIZE=1 tells the tests. tools/sanitizer/sitecustomize.py
    # keeps LeakSanitizer from reporting what third-party extension modules
    # allocate while they initialise; tools/lsan.supp names the rest that may stay.
    env = os.environ
    python.pytest(
        list(session.posargs),
        env={
            "PYTHONPATH": str(ROOT / "tools" / "sanitizer"),
            "LD_PRELOAD": f"{asan} {ubsan}",
            "PYTHONMALLOC": "malloc",
            "ASAN_OPTIONS": ":".join(filter(None, ["detect_leaks=1", env.get("ASAN_OPTIONS")])),
            "LSAN_OPTIONS": ":".join(
                filter(None, [f"suppressions={ROOT}/tools/lsan.supp", "print_suppressions=0", env.get("LSAN_OPTIONS")])
            ),
            "UBSAN_OPTIONS": ":".join(filter(None, ["halt_on_error=1:print_stacktrace=1", env.get("UBSAN_OPTIONS")])),
            "TESSALINE_SANITIZE": "1",
        },
    )


def sanitizer_runtime(session: nox.Session, linked: str, name: str) -> str:
    """The sanitizer runtime library the built module links against."""
    for line in linked.splitlines():
        words = line.split()
        if words and words[0].startswith(f"{name}.so") and len(words) > 2 and os.path.exists(words[2]):
            return words[2]
    path = subprocess.run(["gcc", f"-print-file-name={name}.so"], capture_output=True, text=True).stdout.strip()
    if not os.path.exists(path):
        session.error(f"cannot find {name}.so for the sanitizer run")
    return path


@per_version(lambda v: f"the suite on CPython {v} against the portable build (no POSIX file calls)")
def portable(session: nox.Session, version: str) -> None:
    # pyproject.toml turns the variable into a CMake option, in a build tree
    # of its own; the tests it leaves without meaning skip themselves.
    env = {"TESSALINE_PORTABLE_FILES": "1"}
    python = Env(session, version, venv_of(version, "portable")).ensure()
    python.install_package("test", env=env)
    python.pytest(list(session.posargs), env=env)


@per_version(lambda v: f"build and run examples/coupler_sweep.py on CPython {v}{where(v)}")
def demo(session: nox.Session, version: str) -> None:
    python = Env(session, version, venv_of(version)).ensure()
    python.install_package()
    python.run(python.python, "-P", "examples/coupler_sweep.py", *session.posargs)


@per_version(lambda v: f"build and run benchmarks/run.py on CPython {v} (arguments: its --help)")
def bench(session: nox.Session, version: str) -> None:
    python = Env(session, version, venv_of(version)).ensure()
    # The test set: the S3 section needs moto's server.
    python.install_package("test")
    python.run(python.python, "-P", "benchmarks/run.py", *session.posargs)


@per_version(lambda v: f"a local S3 server on CPython {v} until Ctrl-C (arguments: --server rgw, --port PORT)")
def s3(session: nox.Session, version: str) -> None:
    python = Env(session, version, venv_of(version)).ensure()
    # moto's S3 server from the test extra (boto3, which makes the bucket, comes with it).
    server = {"moto", "flask", "flask-cors"}
    test = pyproject()["project"]["optional-dependencies"]["test"]
    python.install(*(r for r in test if canonicalize_name(Requirement(r).name) in server))
    python.run(python.python, "-P", "tools/s3_stand.py", *session.posargs)


@per_version(lambda v: f"the manylinux2014 wheel of CPython {v} from the sdist, the suite against it (--arch first)")
def wheels(session: nox.Session, version: str) -> None:
    """Built from the sdist alone with zig's clang (tools/zig-c++), tagged by
    auditwheel, tested in the fresh environment it was built in. A leading
    `--arch aarch64` builds for arm64, tested in an arm64 Debian root under
    emulation (3.14 and 3.15)."""
    args = list(session.posargs)
    machine = platform.machine()
    if args[:1] == ["--arch"] and len(args) > 1:
        machine, args = args[1], args[2:]
    machine = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    if machine not in ("x86_64", "aarch64"):
        session.error(f"--arch takes x86_64 or aarch64, not {machine}")
    if (sys.platform, platform.machine()) != ("linux", "x86_64"):
        session.error("wheels builds manylinux2014 wheels on Linux x86_64 only")
    if machine != platform.machine() and version not in ROOT_VERSIONS:
        session.error(f"no CPython {version} for {machine} here: its Debian root has {', '.join(ROOT_VERSIONS)}")
    tag = f"cp{version.replace('.', '')}"
    platform_tag = f"manylinux2014_{machine}"

    tools = Env(session, DEFAULT_VERSION, ".venv-wheels").ensure()
    tools.install("-r", "tools/wheel-requirements.txt")
    session.log("Checking the cibuildwheel configuration (the wheels it would build)")
    for system in ("linux", "macos", "windows"):
        tools.run(tools.python, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", system)
    for old in glob.glob(str(ROOT / "dist" / "tessaline-*.tar.gz")) + glob.glob(
        str(ROOT / "dist" / f"tessaline-*-{tag}-*_{machine}.whl")
    ):
        os.remove(old)
    session.log("Building the sdist")
    tools.run(tools.python, "-m", "build", "--sdist", "--outdir", "dist", ".")
    (sdist,) = glob.glob("dist/tessaline-*.tar.gz", root_dir=ROOT)
    tools.run(tools.python, "-m", "twine", "check", "--strict", sdist)

    work = f"build/wheels/{machine}"
    venv, raw, headers = f"{work}/venv-{version}", f"{work}/raw-{version}", f"{work}/include-{version}"
    for old in (venv, raw, headers):
        shutil.rmtree(ROOT / old, ignore_errors=True)
    python = Env(session, version, venv, machine).ensure()
    zig = tools.ask("import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))")
    session.log(f"Building the CPython {version} wheel from {sdist} with zig's C++ compiler")
    python.run(
        "env",
        f"CXX={ROOT}/tools/zig-c++",
        f"TESSALINE_ZIG={zig}",
        f"CXXFLAGS={' '.join(filter(None, [os.environ.get('CXXFLAGS'), config_header_flags(python, headers)]))}",
        python.python, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", raw, sdist,
    )  # fmt: skip

    session.log(f"Repairing it as {platform_tag}")
    # auditwheel names only its own machine's platforms: another machine's
    # wheel gets the oldest its symbols allow (auto), which must be the one wanted.
    asked = platform_tag if machine == platform.machine() else "auto"
    tools.run(
        tools.python, "-m", "auditwheel", "repair", "--plat", asked, "--wheel-dir", "dist", *glob.glob(f"{raw}/*.whl")
    )
    found = glob.glob(f"dist/tessaline-*-{tag}-*{platform_tag}*.whl", root_dir=ROOT)
    if not found:
        session.error(f"auditwheel did not tag the CPython {version} wheel {platform_tag}")
    tools.run(tools.python, "-m", "auditwheel", "show", found[0])
    tools.run(tools.python, "-m", "twine", "check", "--strict", found[0])

    python.install(f"{found[0]}[test]")
    session.log(f"Running the test suite against {os.path.basename(found[0])}")
    python.pytest(args)


def config_header_flags(env: Env, directory: str) -> str:
    """The flags that let zig find the interpreter's pyconfig.h, if it needs
    any. Debian keeps it per machine (/usr/include/aarch64-linux-gnu/python3.14)
    and the pyconfig.h beside Python.h includes it through the system's include
    directories, which zig never searches: it brings its own glibc 2.17
    headers. DIRECTORY gets that one directory under that name, nothing else."""
    code = (
        "import os, sysconfig; beside = sysconfig.get_config_var('INCLUDEPY'); "
        "machine = sysconfig.get_config_var('MULTIARCH'); "
        "name = os.path.join(machine or '', os.path.basename(beside)); "
        "real = os.path.join(os.path.dirname(beside), name); "
        "print(name, real) if machine and os.path.isfile(os.path.join(real, 'pyconfig.h')) else None"
    )
    words = env.ask(code).split()
    if not words:
        return ""
    name, real = words
    link = ROOT / directory / name
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(real)
    return f"-isystem {ROOT / directory}"
