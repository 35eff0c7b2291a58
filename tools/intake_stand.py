"""A local logs intake that answers, or misbehaves, on purpose.

The stand lives in tests/support/intake_stand.py (see its docstring); this
file keeps its old path for scripts that load it from tools/.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.support.intake_stand import BEHAVIOURS, IntakeStand  # noqa: E402

__all__ = ["BEHAVIOURS", "IntakeStand"]
