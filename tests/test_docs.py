"""Every snippet and command in README.md and docs/ works as written.

Python snippets run, each in a fresh interpreter with no TESSALINE_* setting
from outside and its temporary files under the test's own folder; they keep to
127.0.0.1 by themselves. Shell snippets are not run: they build, install or
run this very suite. Each must parse, and each command in it must name
something that exists: a tools/dev.sh command, a file of the repository, an
install target that pyproject.toml declares. A file without snippets is fine.
"""

from __future__ import annotations

import re
import shlex
import subprocess
import tomllib
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
DOCUMENTS = [REPOSITORY / "README.md", *sorted((REPOSITORY / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(?P<language>\w*)\n(?P<code>.*?)^```", re.MULTILINE | re.DOTALL)


def snippets(language: str) -> list[pytest.param]:
    found = []
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            if match["language"] == language:
                line = text.count("\n", 0, match.start()) + 1
                name = f"{document.relative_to(REPOSITORY)}:{line}"
                found.append(pytest.param(match["code"], id=name))
    return found


def dev_sh_commands() -> set[str]:
    script = (REPOSITORY / "tools" / "dev.sh").read_text(encoding="utf-8")
    return {name for names in re.findall(r"^\s+([\w| -]+)\) cmd_", script, re.MULTILINE) for name in names.split(" | ")}


def debian_root_commands() -> set[str]:
    script = (REPOSITORY / "tools" / "debian-root.sh").read_text(encoding="utf-8")
    return set(re.findall(r"^#\s+tools/debian-root\.sh \[--arch ARCH\] (\w+)", script, re.MULTILINE))


def extras() -> set[str]:
    with open(REPOSITORY / "pyproject.toml", "rb") as file:
        return set(tomllib.load(file)["project"]["optional-dependencies"])


def test_the_docs_hold_snippets_of_both_kinds():
    assert snippets("python") and snippets("sh")


@pytest.mark.parametrize("code", snippets("python"))
def test_a_python_snippet_runs(run_python, tmp_path, code):
    run_python(f"import tempfile\ntempfile.tempdir = {str(tmp_path)!r}\n" + code)


def check_command(words: list[str]) -> None:
    program, *args = words
    if program == "tools/dev.sh":
        while args and args[0].startswith("--python"):
            args = args[2:] if args[0] == "--python" else args[1:]
        assert args and args[0] in dev_sh_commands(), f"tools/dev.sh has no command {args[:1]}"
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
