"""Model classes shared by the package and its native modules."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

from pydantic import BaseModel, ConfigDict

# The store joins the simulation type into paths and hashes it as exactly `str`,
# so it is a plain alias rather than an Enum.
SimulationType = str
SimulationStatus = Literal["success", "error"]
SerializedSimulationResult = dict[str, Any]


class SimulationHyperparameters(BaseModel):
    """Solver settings of a simulation; any named value is accepted."""

    model_config = ConfigDict(extra="allow")

    if TYPE_CHECKING:
        # What type checkers should see: any named setting, as at run time.
        def __init__(self, **settings: Any) -> None: ...


class StoredSimulationResult(BaseModel):
    """One stored simulation result with its reproducibility metadata."""

    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: SimulationType
    simulation_id: str
    pdk_name: str | None
    pdk_version: str
    simulation_date: str
    tessaline_version: str
    result: SerializedSimulationResult
    wavelengths: list[float]
    execution_time_seconds: float
    status: SimulationStatus
    error_message: str
