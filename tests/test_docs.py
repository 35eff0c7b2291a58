"""Every snippet and command in README.md and docs/ works as written.

Python snippets run, each in a fresh interpreter with no TESSALINE_* setting
from outside and its temporary files under the test's own folder; they keep to
127.0.0.1 by themselves. They also pass `mypy --strict` against the installed
package, as a user's code would be checked. The snippets of "Try it locally"
run as that section says: the local S3 server it starts, the code with the
settings the server prints, then Ctrl-C. Other shell snippets are not run: they
build, install or run this very suite. Each must parse, and each command in it
must name something that exists: a tools/dev.sh command, a file of the
repository, an install target that pyproject.toml declares. A file without
snippets is fine.
"""

from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import sys
import tomllib
from pathlib import Path
from typing import NamedTuple

import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
DOCUMENTS = [REPOSITORY / "README.md", *sorted((REPOSITORY / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(?P<language>\w*)\n(?P<code>.*?)^```", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^#+ (?P<title>.*)$", re.MULTILINE)
# The section whose snippets run against the local S3 server it starts.
LOCAL_S3 = "Try it locally"
SANITIZED = os.environ.get("TESSALINE_SANITIZE") == "1"


class Snippet(NamedTuple):
    where: str  # document:line
    section: str  # the heading it stands under
    code: str


def all_snippets(language: str) -> list[Snippet]:
    found = []
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            if match["language"] == language:
                line = text.count("\n", 0, match.start()) + 1
                # Headings outside code blocks: a shell comment is no heading.
                headings = HEADING.findall(FENCE.sub("", text[: match.start()]))
                found.append(Snippet(f"{document.relative_to(REPOSITORY)}:{line}", headings[-1], match["code"]))
    return found


def snippets(language: str, section: str | None = None) -> list[pytest.param]:
    """The snippets of `language` as test parameters: those of `section`, or
    with no section named, all but those of the local S3 server's section."""
    return [
        pytest.param(snippet.code, id=snippet.where)
        for snippet in all_snippets(language)
        if (snippet.section == section if section else snippet.section != LOCAL_S3)
    ]


def dev_sh_commands() -> set[str]:
    """The checks tools/dev.sh hands to nox: noxfile.py's sessions, without their version."""
    noxfile = (REPOSITORY / "noxfile.py").read_text(encoding="utf-8")
    functions = re.findall(r"^@(?:nox\.session|per_version)\b.*\ndef (\w+)\(", noxfile, re.MULTILINE)
    return {function.rstrip("_").replace("_", "-") for function in functions}


def debian_root_commands() -> set[str]:
    script = (REPOSITORY / "tools" / "debian-root.sh").read_text(encoding="utf-8")
    return set(re.findall(r"^#\s+tools/debian-root\.sh \[--arch ARCH\] (\w+)", script, re.MULTILINE))


def extras() -> set[str]:
    with open(REPOSITORY / "pyproject.toml", "rb") as file:
        return set(tomllib.load(file)["project"]["optional-dependencies"])


def test_the_docs_hold_snippets_of_both_kinds():
    assert snippets("python") and snippets("sh")
    for language in ("sh", "text", "python"):
        assert len(snippets(language, LOCAL_S3)) == 1, language


@pytest.mark.parametrize("code", snippets("python"))
def test_a_python_snippet_runs(run_python, tmp_path, code):
    run_python(f"import tempfile\ntempfile.tempdir = {str(tmp_path)!r}\n" + code)


@pytest.fixture(scope="module")
def strict_mypy(tmp_path_factory):
    """mypy --strict over every Python snippet at once: {snippet file: its error lines}."""
    folder = tmp_path_factory.mktemp("snippets")
    files = {}
    for number, snippet in enumerate(all_snippets("python")):
        files[snippet.code] = f"snippet_{number}.py"
        (folder / files[snippet.code]).write_text(snippet.code, encoding="utf-8")
    # From a folder of its own, so that only the installed package is seen.
    checked = subprocess.run(
        [sys.executable, "-P", "-m", "mypy", "--strict", "--cache-dir", str(folder / ".mypy_cache"), *files.values()],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert checked.returncode in (0, 1), checked.stdout + checked.stderr
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    return {code: [line for line in errors if line.startswith(f"{name}:")] for code, name in files.items()}


@pytest.mark.skipif(SANITIZED, reason="mypy would run in a child interpreter under the sanitizer runtime")
@pytest.mark.parametrize("code", snippets("python") + snippets("python", LOCAL_S3))
def test_a_python_snippet_passes_strict_type_checks(strict_mypy, code):
    assert strict_mypy[code] == []


def without_settings() -> dict[str, str]:
    """This environment without tessaline's settings and the AWS ones."""
    return {k: v for k, v in os.environ.items() if not k.startswith(("TESSALINE_", "AWS_"))}


@pytest.mark.s3
@pytest.mark.needs("posix")
@pytest.mark.skipif(
    SANITIZED, reason="the S3 stack's import-time interned strings read as leaks at its processes' exit"
)
@pytest.mark.parametrize("stop", ["Ctrl-C", "SIGTERM"])
def test_trying_s3_locally_works_as_written(tmp_path, stop):
    for module in ("moto.server", "s3fs", "upath"):
        pytest.importorskip(module)
    [command], [printed], [code] = (
        [param.values[0] for param in snippets(language, LOCAL_S3)] for language in ("sh", "text", "python")
    )
    # tools/dev.sh s3 makes sure moto is installed, then runs this:
    assert shlex.split(command, comments=True) == ["tools/dev.sh", "s3"]
    stand = subprocess.Popen(
        [sys.executable, "-P", str(REPOSITORY / "tools" / "s3_stand.py")],
        cwd=tmp_path,
        env=without_settings(),
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        lines = []
        while not (lines and lines[-1].startswith("export TESSALINE_SIMULATIONS_DIR=")):
            line = stand.stdout.readline()
            assert line, f"the server ended after printing {lines}"
            lines.append(line.rstrip("\n"))
        any_port = re.compile(r"127\.0\.0\.1:\d+")
        assert [any_port.sub("PORT", line) for line in lines] == any_port.sub("PORT", printed).splitlines()
        settings = dict(line.removeprefix("export ").split("=", 1) for line in lines if line.startswith("export "))
        ran = subprocess.run(
            [sys.executable, "-P", "-c", code],
            cwd=tmp_path,
            env={**without_settings(), **settings},
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert ran.returncode == 0, ran.stderr
        saved = re.search(r"^saved (\w{16})$", ran.stdout, re.MULTILINE)
        assert saved and f"stored: ['{saved[1]}']" in ran.stdout, ran.stdout
    finally:
        # Ctrl-C reaches every process of the terminal's foreground group.
        if stop == "Ctrl-C":
            os.killpg(stand.pid, signal.SIGINT)
        else:
            stand.send_signal(signal.SIGTERM)
        rest = stand.communicate(timeout=60)[0]
    assert stand.returncode == 0
    assert rest == "# The local S3 server has stopped.\n"
    # Nothing of the server is left running.
    with pytest.raises(ProcessLookupError):
        os.killpg(stand.pid, 0)


def check_command(words: list[str]) -> None:
    # Settings before a command (TESSALINE_PLAIN_PATHS=1 tools/dev.sh test) are the command's environment.
    while len(words) > 1 and re.fullmatch(r"[A-Z_][A-Z0-9_]*=\S*", words[0]):
        words = words[1:]
    program, *args = words
    if program == "tools/dev.sh":
        while args and args[0].startswith("--python"):
            args = args[2:] if args[0] == "--python" else args[1:]
        # An option (tools/dev.sh -l) goes to nox as it is.
        assert args and (args[0].startswith("-") or args[0] in dev_sh_commands()), f"no check {args[:1]}"
    elif program == "tools/debian-root.sh":
        assert args and args[0] in debian_root_commands(), f"tools/debian-root.sh has no command {args[:1]}"
    elif program == "pip" or program.endswith("/pip"):
        targets = [arg for arg in args if arg.startswith(".")]
        assert targets, "an install from the docs installs this checkout"
        for target in targets:
            match = re.fullmatch(r"\.(?:\[(?P<extra>\w+)\])?", target)
            assert match, target
            assert match["extra"] in (None, *extras()), f"pyproject.toml declares no extra {match['extra']}"
    elif program.startswith(".venv/bin/python"):
        assert (REPOSITORY / args[0]).is_file(), args[0]
    elif program == "export":
        assert all(re.fullmatch(r"[A-Z_][A-Z0-9_]*=.*", arg) for arg in args), args
    else:
        raise AssertionError(f"no rule for {program!r}: run it or add a rule here")


@pytest.mark.parametrize("code", snippets("sh"))
def test_a_shell_snippet_parses_and_names_what_exists(code):
    subprocess.run(["bash", "-n"], input=code, text=True, check=True)
    for line in code.splitlines():
        words = shlex.split(line, comments=True)
        if words:
            check_command(words)
