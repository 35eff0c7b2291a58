"""The installed package as type checkers see it: stubs that match the native
modules, carry their docstrings for editors, and a typed example that passes
mypy --strict."""

from __future__ import annotations

import ast
import importlib
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

runs_mypy = pytest.mark.skipif(
    os.environ.get("TESSALINE_SANITIZE") == "1",
    reason="mypy runs in a child interpreter that would inherit the sanitizer runtime: "
    "slow there, and leaks of mypy's own compiled modules would fail it",
)

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parent.parent / "examples" / "typed_usage.py"


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    # From a directory of its own, so that only the installed package is seen.
    return subprocess.run([sys.executable, "-P", "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def mypy(cwd: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return run_tool(["mypy", "--strict", "--no-error-summary", "--cache-dir", str(cwd / ".mypy_cache"), *args], cwd)


@runs_mypy
def test_stubs_match_the_runtime(tmp_path):
    done = run_tool(["mypy.stubtest", "--allowlist", str(HERE / "stubtest-allowlist.txt"), "tessaline"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_and_type_markers_are_installed():
    import tessaline
    import tessaline.core.errwatch
    import tessaline.core.runvault

    package = Path(tessaline.__file__).parent
    assert (package / "py.typed").is_file()
    for module in (tessaline.core.runvault, tessaline.core.errwatch):
        assert Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi").is_file()


@runs_mypy
def test_typed_example_checks_strictly_and_runs(tmp_path):
    checked = mypy(tmp_path, str(EXAMPLE))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run(
        [sys.executable, "-P", str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert ran.returncode == 0, ran.stderr
    assert "stored at coupler_" in ran.stdout


@runs_mypy
def test_the_checker_sees_the_native_signatures(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        textwrap.dedent(
            """
            from tessaline.core import errwatch, runvault

            runvault.load_simulation_result(7)
            runvault.list_simulation_results("coupler")
            errwatch.init(1)
            count: str = runvault.clear_simulation_results()
            """
        )
    )
    checked = mypy(tmp_path, str(misuse))
    lines = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["4", "5", "6", "7"], checked.stdout


@pytest.mark.parametrize("name", ["tessaline.core.runvault", "tessaline.core.errwatch"])
def test_stubs_carry_the_modules_docstrings(name):
    """An editor shows the stub's docstrings: the module's own, each function's
    without its signature line (the editor shows the stub's signature)."""
    module = importlib.import_module(name)
    stub = ast.parse(Path(module.__file__).with_name(name.rpartition(".")[2] + ".pyi").read_text(encoding="utf-8"))
    assert ast.get_docstring(stub) == inspect.cleandoc(module.__doc__)
    stubbed = {node.name: ast.get_docstring(node) for node in stub.body if isinstance(node, ast.FunctionDef)}
    functions = {key: value for key, value in vars(module).items() if type(value).__name__ == "native_function"}
    assert set(stubbed) == set(functions)
    for function_name, function in functions.items():
        signature_line, _, text = function.__doc__.partition("\n\n")
        assert signature_line.startswith(f"{function_name}(")
        assert stubbed[function_name] == inspect.cleandoc(text), function_name
