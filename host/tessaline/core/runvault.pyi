"""Simulation results storage API.

This module provides functions for storing, retrieving, and managing
simulation results with full reproducibility metadata.
"""

import hashlib as hashlib
import json as json
from datetime import UTC as UTC
from datetime import datetime as datetime
from pathlib import Path as Path
from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any as Any

from tessaline.core.lazy import _LazyModule, _LazyObject
from tessaline.core.lazy import lazy_import as lazy_import
from tessaline.models import SerializedSimulationResult, SimulationType
from tessaline.models import SimulationHyperparameters as SimulationHyperparameters
from tessaline.models import SimulationStatus as SimulationStatus
from tessaline.models import StoredSimulationResult as StoredSimulationResult

# Host bindings: proxies that resolve their target at first use.
orjson: _LazyModule
__version__: _LazyObject
log: _LazyObject
get_build_dir: _LazyObject
get_pdk_name: _LazyObject
get_simulations_dir: _LazyObject

__test__: dict[str, Any]

def _compute_simulation_id(
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: str,
) -> str:
    """Compute a deterministic hash-based ID for a simulation.

    The ID is computed from the identity fields only, ensuring that
    the same inputs always produce the same ID.

    Args:
        component_name: Name of the simulated component.
        factory_name: Name of the factory that builds the component.
        component_settings: Settings the component was built with.
        model_parameters: Parameters of the simulation model.
        hyperparameters: Solver hyperparameters of the simulation.
        simulation_type: Kind of simulation; names the type directory.

    Returns:
        16-character hex string from SHA-256 hash.
    """

def get_simulation_file_path(simulation_type: str, component_name: str, simulation_id: str) -> Path:
    """Get the file path for a simulation result.

    Args:
        simulation_type: Kind of simulation; names the type directory.
        component_name: Name of the simulated component.
        simulation_id: ID of the simulation.

    Returns:
        Path of the result file; its type directory exists afterwards.
    """

def _find_simulation_file(simulation_id: str) -> Path | None:
    """Find a simulation result file by its ID.

    Scans all simulation type directories to find the file.

    Args:
        simulation_id: ID of the simulation.

    Returns:
        Path of the result file if found, None otherwise.
    """

def save_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: SimulationType,
    result: SerializedSimulationResult,
    wavelengths: list[float],
    execution_time_seconds: float,
    status: SimulationStatus = "success",
    error_message: str = "",
    pdk_version: str = "",
) -> StoredSimulationResult:
    """Save a simulation result to file.

    Args:
        component_name: Name of the simulated component.
        factory_name: Name of the factory that builds the component.
        component_settings: Settings the component was built with.
        model_parameters: Parameters of the simulation model.
        hyperparameters: Solver hyperparameters of the simulation.
        simulation_type: Kind of simulation; names the type directory.
        result: The serialised simulation result.
        wavelengths: Wavelengths the component was simulated at.
        execution_time_seconds: How long the simulation ran, in seconds.
        status: "success" or "error".
        error_message: What went wrong, for a status of "error".
        pdk_version: Version of the process design kit.

    Returns:
        The stored simulation result with computed ID.
    """

def load_simulation_result(simulation_id: str) -> StoredSimulationResult | None:
    """Load a simulation result by its ID.

    Args:
        simulation_id: ID of the simulation.

    Returns:
        StoredSimulationResult if found, None otherwise.
    """

def find_simulation_result(
    *,
    component_name: str,
    factory_name: str,
    component_settings: dict[str, Any],
    model_parameters: dict[str, Any],
    hyperparameters: SimulationHyperparameters,
    simulation_type: SimulationType,
) -> StoredSimulationResult | None:
    """Find a cached simulation result by its identity fields.

    Computes the simulation ID from the identity fields and loads the
    result stored under it, if any.

    Args:
        component_name: Name of the simulated component.
        factory_name: Name of the factory that builds the component.
        component_settings: Settings the component was built with.
        model_parameters: Parameters of the simulation model.
        hyperparameters: Solver hyperparameters of the simulation.
        simulation_type: Kind of simulation; names the type directory.

    Returns:
        StoredSimulationResult if this simulation is stored, None otherwise.
    """

def _matches_filters(
    result: StoredSimulationResult,
    component_name: str | None,
    factory_name: str | None,
    pdk_name: str | None,
    status: str | None,
) -> bool:
    """Check if a result matches the given filters."""

def list_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    pdk_name: str | None = None,
    status: str | None = None,
) -> list[StoredSimulationResult]:
    """List simulation results with optional filters.

    Scans the filesystem for simulation result files and filters them.

    Args:
        component_name: Keep only results of this component.
        factory_name: Keep only results built by this factory.
        simulation_type: Scan only this simulation type's directory.
        pdk_name: Keep only results of this process design kit.
        status: Keep only results with this status.

    Returns:
        Matching results, newest first.
    """

def delete_simulation_result(simulation_id: str) -> bool:
    """Delete a simulation result by its ID.

    Args:
        simulation_id: ID of the simulation.

    Returns:
        True if a result file was deleted, False otherwise.
    """

def clear_simulation_results(
    *,
    component_name: str | None = None,
    factory_name: str | None = None,
    simulation_type: str | None = None,
    pdk_name: str | None = None,
) -> int:
    """Clear simulation results with optional filters.

    Args:
        component_name: Clear only results of this component.
        factory_name: Clear only results built by this factory.
        simulation_type: Clear only this simulation type's results.
        pdk_name: Clear only results of this process design kit.

    Returns:
        Number of results deleted.
    """
