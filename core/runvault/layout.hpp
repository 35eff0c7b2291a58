// Path pieces of the result file layout, and the lookup of a result file.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "backend.hpp"
#include "common/function.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

// The simulations directory: what the namespace's get_simulations_dir
// answers now (looked up at each call, so a rebinding takes effect at once).
Ref current_simulations_dir(const Invocation& in);

// Whether the str `text` holds any of `characters`.
bool holds_any_of(PyObject* text, std::u32string_view characters);

// Refuses a simulation type, component name or ID that would lead a path
// out of its type directory, or to a type directory no lookup visits.
// Values that are not str are left to the type checks of the caller.
void check_path_pieces(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id);
// Whether saving would accept `simulation_type` as a type directory's name.
bool type_name_acceptable(PyObject* simulation_type);
// The same test for all three pieces without raising: true when these pieces name a file directly
// inside a type directory of the store.
bool path_pieces_acceptable(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id);

// The lookup by ID under `simulations_dir`: the file named
// "<anything>_<id>.json" directly in some type directory that a scan meets
// first, as a place or as its path (None when there is none).
std::optional<Place> find_result_place(const Invocation& in, PyObject* simulations_dir, PyObject* simulation_id);
Ref find_result_file(const Invocation& in, PyObject* simulations_dir, PyObject* simulation_id);

}  // namespace tsl::runvault
