"""The store and the error-tracking client as a type checker sees them.

This file passes `mypy --strict` against the installed package: the native
modules ship stubs, and the host package is typed. Running it stores one
result in a temporary directory, finds it again, and reports a warning with
tracking switched off (so nothing is sent).

    python examples/typed_usage.py
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Any, TypedDict

from tessaline.core import errwatch, runvault
from tessaline.models import SimulationHyperparameters, StoredSimulationResult


class Identity(TypedDict):
    """The fields that decide a simulation's ID, as keyword arguments."""

    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: str


def coupler(gap_um: float, length_um: float) -> Identity:
    return Identity(
        component_name="coupler",
        factory_name="coupler",
        component_settings={"gap_um": gap_um, "length_um": length_um},
        model_parameters={"loss_db_per_cm": 2.0},
        # The model accepts any named solver setting.
        hyperparameters=SimulationHyperparameters.model_validate({"points": 2}),
        simulation_type="circuit",
    )


def cached(identity: Identity) -> StoredSimulationResult:
    """Return the stored result for this simulation, simulating it on a miss."""
    found = runvault.find_simulation_result(**identity)
    if found is not None:
        return found
    return runvault.save_simulation_result(
        **identity,
        result={"o1@0,o4@0": [0.49, 0.50]},
        wavelengths=[1.55, 1.56],
        execution_time_seconds=0.1,
    )


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        os.environ["TESSALINE_SIMULATIONS_DIR"] = directory
        first = cached(coupler(0.2, 10.0))
        again = cached(coupler(0.2, 10.0))
        assert again.simulation_id == first.simulation_id
        path: Path = runvault.get_simulation_file_path("circuit", "coupler", first.simulation_id)
        listed: list[StoredSimulationResult] = runvault.list_simulation_results(component_name="coupler")
        removed: int = runvault.clear_simulation_results(simulation_type="circuit")
        print(f"{first.simulation_id} stored at {path.name}, listed {len(listed)}, removed {removed}")

    # Tracking is off until init: these reports are ignored.
    errwatch.track_warning("mesh is coarse", {"component": "coupler"})
    errwatch.track_error(ValueError("gap must be positive"))
    interval: int = errwatch.FLUSH_INTERVAL_S
    print(f"errwatch idle; it would flush every {interval} s")


if __name__ == "__main__":
    main()
