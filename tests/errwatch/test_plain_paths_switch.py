"""TESSALINE_PLAIN_PATHS=1 keeps the client's gate and kept lookups closed.

A delivery opens them all in the suite's ordinary run and none in its run
with the switch (docs/development.md), read from their own state.
"""

from __future__ import annotations

from tests.support.suite import PLAIN_PATHS
from tests.support.helpers import open_gates


def test_the_switch_keeps_every_gate_closed(ew, stand):
    server = stand("answers")
    ew._buffer.extend([{"message": "one"}, {"message": "two"}])
    ew._flush()
    assert server.wait_for(1)

    gates = open_gates(ew)
    assert gates == dict.fromkeys(["with.__enter__", "with.__exit__", "genuine_httpx"], not PLAIN_PATHS)
