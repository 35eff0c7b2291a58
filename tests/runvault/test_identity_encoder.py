"""The native identity text stands in for json.dumps only while json's encoder is the standard one.

Each case changes one part of what `json.dumps(data, sort_keys=True)` reaches.
While it is changed the ID must be the one json.dumps gives (the interpreted
twin runs: json's own functions are seen running); once it is put back the
native text is used again (no json function runs) and still agrees. On the
plain twin (every gate closed) json.dumps runs in every case, with the
same IDs.
"""

from __future__ import annotations

import hashlib
import json
import json.encoder
import os
import subprocess
import sys
import textwrap
import types

import pytest
from tessaline.core import runvault
from tessaline.models import SimulationHyperparameters

JSON_DIR = os.path.dirname(json.__file__)


def fields():
    return dict(
        component_name="ring µ",
        factory_name="ring",
        component_settings={"radius": 1.0, "gap": 0.2, "ports": ["o1", "o2"], "nested": {"b": 1, "a": [1.5, None]}},
        model_parameters={"loss": 2.0, "label": "snow ☃"},
        hyperparameters=SimulationHyperparameters(points=3),
        simulation_type="circuit",
    )


def dumps_id(kwargs):
    identity = dict(kwargs, hyperparameters=kwargs["hyperparameters"].model_dump())
    return hashlib.sha256(json.dumps(identity, sort_keys=True).encode()).digest()[:8].hex()


def json_functions_run(call):
    """The result of `call()` and the names of the json package's functions it ran."""
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(JSON_DIR):
            ran.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(None)
    return result, ran


class CompactEncoder(json.JSONEncoder):
    key_separator = ":"


def _shouting(text):
    return json.encoder.c_encode_basestring_ascii(text.upper())


def _encode_upper(self, o):
    return "".join(self.iterencode(o, _one_shot=True)).upper()


PATCHES = {
    "item_separator": lambda mp: mp.setattr(json.JSONEncoder, "item_separator", ","),
    "JSONEncoder": lambda mp: mp.setattr(json, "JSONEncoder", CompactEncoder),
    "encode_basestring_ascii": lambda mp: mp.setattr(json.encoder, "encode_basestring_ascii", _shouting),
    "c_make_encoder-and-INFINITY": lambda mp: (
        mp.setattr(json.encoder, "c_make_encoder", None),
        mp.setattr(json.encoder, "INFINITY", 1.0),
    ),
    "dumps-keyword-default": lambda mp: mp.setitem(json.dumps.__kwdefaults__, "ensure_ascii", False),
    "encode-code": lambda mp: mp.setattr(json.JSONEncoder.encode, "__code__", _encode_upper.__code__),
}


@pytest.mark.parametrize("patch", PATCHES)
def test_a_changed_encoder_gets_the_interpreted_twin(monkeypatch, patch, twin):
    # Whether the standard encoder's text is written natively: on the fast
    # twin no json function runs for it; the plain twin always runs json.dumps.
    native_text = twin == "fast"
    kwargs = fields()
    standard_id, ran = json_functions_run(lambda: runvault._compute_simulation_id(**kwargs))
    assert (ran == []) is native_text and standard_id == dumps_id(kwargs)

    PATCHES[patch](monkeypatch)
    expected = dumps_id(kwargs)
    assert expected != standard_id, "the change must show in the text"
    native, ran = json_functions_run(lambda: runvault._compute_simulation_id(**kwargs))
    assert native == expected and "dumps" in ran
    # The interpreted twin, forced by a namespace binding that is no module.
    with monkeypatch.context() as inner:
        inner.setattr(runvault, "json", types.SimpleNamespace(dumps=json.dumps))
        assert runvault._compute_simulation_id(**kwargs) == expected

    monkeypatch.undo()
    again, ran = json_functions_run(lambda: runvault._compute_simulation_id(**kwargs))
    assert (ran == []) is native_text and again == standard_id == dumps_id(kwargs)


def test_without_the_c_encoder_json_writes_the_same_text_itself(monkeypatch):
    kwargs = fields()
    standard_id = runvault._compute_simulation_id(**kwargs)
    monkeypatch.setattr(json.encoder, "c_make_encoder", None)
    native, ran = json_functions_run(lambda: runvault._compute_simulation_id(**kwargs))
    assert native == standard_id and "_iterencode" in ran


WRAPPED_BEFORE_IMPORT = """
    import functools, hashlib, json, sys

    real = json.dumps

    @functools.wraps(real)
    def dumps(*args, **kwargs):
        return real(*args, **dict(kwargs, separators=(",", ":")))

    json.dumps = dumps
    from tessaline.core import runvault
    from tessaline.models import SimulationHyperparameters

    kwargs = dict(component_name="c", factory_name="f", component_settings={"gap": 0.2, "n": [1, 2]},
                  model_parameters={}, hyperparameters=SimulationHyperparameters(points=3), simulation_type="t")
    identity = dict(kwargs, hyperparameters=kwargs["hyperparameters"].model_dump())

    def expected():
        return hashlib.sha256(json.dumps(identity, sort_keys=True).encode()).digest()[:8].hex()

    print(runvault._compute_simulation_id(**kwargs), expected())
    json.dumps = real
    print(runvault._compute_simulation_id(**kwargs), expected())
"""


def test_dumps_wrapped_before_import_is_not_taken_for_the_standard_one():
    env = dict(os.environ)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
    out = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(WRAPPED_BEFORE_IMPORT)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert out.returncode == 0, out.stderr
    (wrapped_id, wrapped_expected), (plain_id, plain_expected) = (line.split() for line in out.stdout.splitlines())
    assert wrapped_id == wrapped_expected
    assert plain_id == plain_expected != wrapped_expected
