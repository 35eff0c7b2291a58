"""The plain twin keeps the client's gate and kept lookups closed.

A delivery opens them all on the fast twin and none on the plain one, read
from their own state. tests/test_plain_paths_switch.py shows the same of
TESSALINE_PLAIN_PATHS=1 in a process of its own.
"""

from __future__ import annotations

from tests.support.twins import open_gates


def test_the_plain_twin_keeps_every_gate_closed(ew, stand, twin):
    server = stand("answers")
    ew._buffer.extend([{"message": "one"}, {"message": "two"}])
    ew._flush()
    assert server.wait_for(1)

    gates = open_gates(ew)
    assert gates == dict.fromkeys(["with.__enter__", "with.__exit__", "genuine_httpx"], twin == "fast")
