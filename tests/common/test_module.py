"""The life of both native modules in the interpreter: one module object per
process, refused in a second interpreter and on a second module object, no
version warning where it was built."""

from __future__ import annotations

import ctypes
import importlib
import subprocess
import sys
import textwrap
import types

import pytest
import tessaline.core.lazy
from tessaline.core import errwatch, runvault

from tests.support.suite import REPOSITORY, Dump

# module: (a name the test rebinds, a call that must still work, a function the import steps bind)
MODULES = {
    "runvault": (
        runvault,
        "get_build_dir",
        lambda: runvault._compute_simulation_id("c", "f", {}, {}, Dump({}), "t"),
        "save_simulation_result",
    ),
    "errwatch": (errwatch, "SOURCE", lambda: errwatch._now_ms() > 0, "track_warning"),
}


@pytest.mark.parametrize(("module", "replaced_name", "works", "function"), MODULES.values(), ids=MODULES.keys())
def test_reimport_after_removal_returns_the_same_object_with_its_changes(
    monkeypatch, module, replaced_name, works, function
):
    replaced = object()
    calls = []
    monkeypatch.setattr(module, replaced_name, replaced)
    monkeypatch.setattr(tessaline.core.lazy, "lazy_import", lambda *a: calls.append(a))
    monkeypatch.delitem(sys.modules, module.__name__)

    again = importlib.import_module(module.__name__)

    assert again is module
    assert getattr(again, replaced_name) is replaced
    assert calls == []  # the import steps did not run a second time


@pytest.mark.parametrize(("module", "replaced_name", "works", "function"), MODULES.values(), ids=MODULES.keys())
def test_loading_into_a_subinterpreter_fails(run_in_subinterpreter, module, replaced_name, works, function):
    # A legacy (shared-GIL) sub-interpreter lets the interpreter hand the
    # module to our own creation step, which must refuse it. The shared
    # object is loaded by path so that no parent package is imported there.
    code = textwrap.dedent(
        f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location({module.__name__!r}, {module.__file__!r})
        importlib.util.module_from_spec(spec)
        """
    )
    failure = run_in_subinterpreter(code, isolated=False)
    assert failure is not None
    assert "ImportError" in failure
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in failure
    # The main interpreter's module keeps working.
    assert works()


@pytest.mark.parametrize("module_name", ["tessaline.core.runvault", "tessaline.core.errwatch"])
def test_a_second_interpreter_cannot_load_the_module(module_name, run_python):
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(REPOSITORY)!r})
        import {module_name}
        from tests.support.subinterpreters import run_in_subinterpreter
        print(run_in_subinterpreter("import {module_name}", isolated=True) or "loaded")
        """
    )
    out = run_python(script)
    assert "ImportError" in out
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out


@pytest.mark.parametrize(("module", "replaced_name", "works", "function"), MODULES.values(), ids=MODULES.keys())
def test_running_the_import_steps_on_a_second_module_object_is_refused(module, replaced_name, works, function):
    short = module.__name__.rpartition(".")[2]
    library = ctypes.PyDLL(module.__file__)
    init = getattr(library, f"PyInit_{short}")
    init.restype = ctypes.c_void_p
    init.argtypes = []
    definition = init()
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
    execute.restype = ctypes.c_int
    other = types.ModuleType("x")

    with pytest.raises(RuntimeError) as info:
        execute(other, definition)

    assert str(info.value) == (f"Module '{short}' has already been imported. Re-initialisation is not supported.")
    assert function not in vars(other)


@pytest.mark.parametrize("name", ["tessaline.core.runvault", "tessaline.core.errwatch"])
def test_no_version_mismatch_warning_on_the_version_it_was_built_for(name):
    # A fresh process, so the module's create step runs under the recorder.
    script = textwrap.dedent(
        f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {name}
        print([str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)])
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]", out.stdout
