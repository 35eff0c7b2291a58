"""The ten native function objects: names, docstrings, annotations, signatures,
and how they behave as Python objects (attributes, binding, pickling)."""

from __future__ import annotations

import inspect

import pytest
from tessaline.core import runvault

from tests.support.suite import FUNCTIONS, RUNVAULT

_EMPTY = inspect.Parameter.empty
POS = inspect.Parameter.POSITIONAL_OR_KEYWORD
KW = inspect.Parameter.KEYWORD_ONLY

STR, OPT = "str", "str | None"
DICT = "dict[str, Any]"
HYPER = "SimulationHyperparameters"

# name: (kind, [(parameter, annotation, default)], return annotation, summary), for each
# function of the one table
SIGNATURES = {
    "_compute_simulation_id": (
        POS,
        [
            ("component_name", STR, _EMPTY),
            ("factory_name", STR, _EMPTY),
            ("component_settings", DICT, _EMPTY),
            ("model_parameters", DICT, _EMPTY),
            ("hyperparameters", HYPER, _EMPTY),
            ("simulation_type", STR, _EMPTY),
        ],
        "str",
        "Compute a deterministic hash-based ID for a simulation.",
    ),
    "get_simulation_file_path": (
        POS,
        [("simulation_type", STR, _EMPTY), ("component_name", STR, _EMPTY), ("simulation_id", STR, _EMPTY)],
        "Path",
        "Get the file path for a simulation result.",
    ),
    "_find_simulation_file": (
        POS,
        [("simulation_id", STR, _EMPTY)],
        "Path | None",
        "Find a simulation result file by its ID.",
    ),
    "save_simulation_result": (
        KW,
        [
            ("component_name", STR, _EMPTY),
            ("factory_name", STR, _EMPTY),
            ("component_settings", DICT, _EMPTY),
            ("model_parameters", DICT, _EMPTY),
            ("hyperparameters", HYPER, _EMPTY),
            ("simulation_type", "SimulationType", _EMPTY),
            ("result", "SerializedSimulationResult", _EMPTY),
            ("wavelengths", "list[float]", _EMPTY),
            ("execution_time_seconds", "float", _EMPTY),
            ("status", "SimulationStatus", "success"),
            ("error_message", STR, ""),
            ("pdk_version", STR, ""),
        ],
        "StoredSimulationResult",
        "Save a simulation result to file.",
    ),
    "load_simulation_result": (
        POS,
        [("simulation_id", STR, _EMPTY)],
        "StoredSimulationResult | None",
        "Load a simulation result by its ID.",
    ),
    "find_simulation_result": (
        KW,
        [
            ("component_name", STR, _EMPTY),
            ("factory_name", STR, _EMPTY),
            ("component_settings", DICT, _EMPTY),
            ("model_parameters", DICT, _EMPTY),
            ("hyperparameters", HYPER, _EMPTY),
            ("simulation_type", "SimulationType", _EMPTY),
        ],
        "StoredSimulationResult | None",
        "Find a cached simulation result by its identity fields.",
    ),
    "_matches_filters": (
        POS,
        [
            ("result", "StoredSimulationResult", _EMPTY),
            ("component_name", OPT, _EMPTY),
            ("factory_name", OPT, _EMPTY),
            ("pdk_name", OPT, _EMPTY),
            ("status", OPT, _EMPTY),
        ],
        "bool",
        "Check if a result matches the given filters.",
    ),
    "list_simulation_results": (
        KW,
        [(name, OPT, None) for name in ("component_name", "factory_name", "simulation_type", "pdk_name", "status")],
        "list[StoredSimulationResult]",
        "List simulation results with optional filters.",
    ),
    "delete_simulation_result": (
        POS,
        [("simulation_id", STR, _EMPTY)],
        "bool",
        "Delete a simulation result by its ID.",
    ),
    "clear_simulation_results": (
        KW,
        [(name, OPT, None) for name in ("component_name", "factory_name", "simulation_type", "pdk_name")],
        "int",
        "Clear simulation results with optional filters.",
    ),
}

NAMES = list(FUNCTIONS[RUNVAULT])


def test_the_signature_table_has_every_function_in_namespace_order():
    assert list(SIGNATURES) == NAMES


# Paragraphs between the summary and "Args:", line by line.
PARAGRAPHS = {
    "_compute_simulation_id": [
        "The ID is computed from the identity fields only, ensuring that",
        "the same inputs always produce the same ID.",
    ],
    "_find_simulation_file": ["Scans all simulation type directories to find the file."],
    "list_simulation_results": ["Scans the filesystem for simulation result files and filters them."],
}

# Texts that the "Returns:" section must carry.
RETURNS = {
    "_compute_simulation_id": "16-character hex string from SHA-256 hash.",
    "save_simulation_result": "The stored simulation result with computed ID.",
    "load_simulation_result": "StoredSimulationResult if found, None otherwise.",
}


def _prefix(name: str, annotation: str) -> str:
    if name == "execution_time_seconds":
        return "double "
    if annotation in (STR, OPT):
        return "str "
    if annotation.startswith("dict["):
        return "dict "
    if annotation.startswith("list["):
        return "list "
    return ""


def signature_line(name: str) -> str:
    kind, params, ret, _ = SIGNATURES[name]
    pieces = ["*"] if kind is KW else []
    for param, annotation, default in params:
        text = f"{_prefix(param, annotation)}{param}: {annotation}"
        if default is not _EMPTY:
            text += f" = {default!r}"
        pieces.append(text)
    return f"{name}({', '.join(pieces)}) -> {ret}"


@pytest.fixture(params=NAMES)
def name(request) -> str:
    return request.param


def test_signature_lines_of_two_functions_read_as_written():
    assert runvault.load_simulation_result.__doc__.splitlines()[0] == (
        "load_simulation_result(str simulation_id: str) -> StoredSimulationResult | None"
    )
    assert runvault._matches_filters.__doc__.splitlines()[0] == (
        "_matches_filters(result: StoredSimulationResult, str component_name: str | None, "
        "str factory_name: str | None, str pdk_name: str | None, str status: str | None) -> bool"
    )
    assert runvault.save_simulation_result.__doc__.splitlines()[0].endswith(
        "double execution_time_seconds: float, status: SimulationStatus = 'success', "
        "str error_message: str = '', str pdk_version: str = '') -> StoredSimulationResult"
    )


def test_docstring_layout(name):
    doc = runvault.__dict__[name].__doc__
    lines = doc.splitlines()
    kind, params, _, summary = SIGNATURES[name]
    assert lines[0] == signature_line(name)
    assert lines[1] == ""
    assert lines[2] == summary

    stripped = [line.strip() for line in lines]
    paragraph = PARAGRAPHS.get(name)
    if paragraph:
        start = stripped.index(paragraph[0])
        assert stripped[start : start + len(paragraph)] == paragraph

    if name == "_matches_filters":
        assert doc == f"{lines[0]}\n\n{summary}"
        return
    if name in ("_compute_simulation_id", "_find_simulation_file", "find_simulation_result", "list_simulation_results"):
        # a short paragraph sits between the summary and "Args:"
        assert stripped[3] == "" and stripped[4] not in ("", "Args:")
    args_at, returns_at = stripped.index("Args:"), stripped.index("Returns:")
    assert 2 < args_at < returns_at
    if paragraph:
        assert stripped.index(paragraph[0]) < args_at
    arg_lines = stripped[args_at + 1 : returns_at]
    for param, _, _ in params:
        assert any(line.startswith(param) for line in arg_lines), (param, arg_lines)
    if name in RETURNS:
        assert RETURNS[name] in " ".join(stripped[returns_at:])


def test_save_documents_both_status_values():
    doc = runvault.save_simulation_result.__doc__
    args = doc[doc.index("Args:") : doc.index("Returns:")]
    status_line = next(line for line in args.splitlines() if line.strip().startswith("status"))
    assert "success" in status_line and "error" in status_line


def test_annotations_are_the_texts(name):
    _, params, ret, _ = SIGNATURES[name]
    expected = {param: annotation for param, annotation, _ in params}
    expected["return"] = ret
    annotations = runvault.__dict__[name].__annotations__
    assert type(annotations) is dict
    assert annotations == expected
    assert list(annotations) == list(expected)


def test_inspect_signature_is_exact(name):
    kind, params, ret, _ = SIGNATURES[name]
    expected = inspect.Signature(
        [
            inspect.Parameter(param, kind, default=default, annotation=annotation)
            for param, annotation, default in params
        ],
        return_annotation=ret,
    )
    actual = inspect.signature(runvault.__dict__[name])
    assert actual == expected
    assert str(actual) == str(expected)


def test_signature_of_save_as_text():
    assert str(inspect.signature(runvault.save_simulation_result)) == (
        "(*, component_name: 'str', factory_name: 'str', component_settings: 'dict[str, Any]', "
        "model_parameters: 'dict[str, Any]', hyperparameters: 'SimulationHyperparameters', "
        "simulation_type: 'SimulationType', result: 'SerializedSimulationResult', "
        "wavelengths: 'list[float]', execution_time_seconds: 'float', status: 'SimulationStatus' = 'success', "
        "error_message: 'str' = '', pdk_version: 'str' = '') -> 'StoredSimulationResult'"
    )
