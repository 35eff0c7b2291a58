// The simulation identity: 16 hex digits cut from the SHA-256 of the canonical
// JSON text of the six identity fields. Stored files carry these IDs, so every
// step here is fixed for good.
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"

namespace tsl::runvault {

namespace {

enum Arg { component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type };

constexpr std::size_t kIdBytes = 8;

Ref identity_data(const Invocation& in) {
  Ref data = new_dict();
  set_item(data.get(), "component_name"_name, in.arg(component_name));
  set_item(data.get(), "factory_name"_name, in.arg(factory_name));
  set_item(data.get(), "component_settings"_name, in.arg(component_settings));
  set_item(data.get(), "model_parameters"_name, in.arg(model_parameters));
  Ref dumped = call_method(in.arg(hyperparameters), "model_dump"_name);
  set_item(data.get(), "hyperparameters"_name, dumped.get());
  set_item(data.get(), "simulation_type"_name, in.arg(simulation_type));
  return data;
}

Ref leading_bytes(PyObject* digest) {
  PyMappingMethods* mapping = Py_TYPE(digest)->tp_as_mapping;
  if (mapping == nullptr || mapping->mp_subscript == nullptr) {
    raise(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(digest)->tp_name);
  }
  Ref stop = check(PyLong_FromSize_t(kIdBytes));
  Ref slice = check(PySlice_New(nullptr, stop.get(), nullptr));
  return check(PyObject_GetItem(digest, slice.get()));
}

Ref body(Invocation& in) {
  Ref data = identity_data(in);
  Ref json = in.lookup("json"_name);
  Ref dumps = getattr(json.get(), "dumps"_name);
  Ref text = call(dumps.get(), {data.get()}, {{"sort_keys"_name, Py_True}});
  Ref encoded = call_method(text.get(), "encode"_name);
  Ref hashlib = in.lookup("hashlib"_name);
  Ref sha256 = getattr(hashlib.get(), "sha256"_name);
  Ref hash = call(sha256.get(), {encoded.get()});
  Ref digest = call_method(hash.get(), "digest"_name);
  Ref id = call_method(leading_bytes(digest.get()).get(), "hex"_name);
  if (!PyUnicode_CheckExact(id.get()) && id.get() != Py_None) {
    raise(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(id.get())->tp_name);
  }
  return id;
}

constexpr Param params[] = {
    {"component_name", "str", Accepts::exactly_str},
    {"factory_name", "str", Accepts::exactly_str},
    {"component_settings", "dict[str, Any]", Accepts::exactly_dict},
    {"model_parameters", "dict[str, Any]", Accepts::exactly_dict},
    {"hyperparameters", "SimulationHyperparameters"},
    {"simulation_type", "str", Accepts::exactly_str},
};

}  // namespace

const FunctionSpec compute_simulation_id{
    "_compute_simulation_id",
    nullptr,
    params,
    "str",
    "Compute a deterministic hash-based ID for a simulation.\n"
    "\n"
    "The ID is computed from the identity fields only, ensuring that\n"
    "the same inputs always produce the same ID.\n"
    "\n"
    "Args:\n"
    "    component_name: Name of the simulated component.\n"
    "    factory_name: Name of the factory that builds the component.\n"
    "    component_settings: Settings the component was built with.\n"
    "    model_parameters: Parameters of the simulation model.\n"
    "    hyperparameters: Solver hyperparameters of the simulation.\n"
    "    simulation_type: Kind of simulation.\n"
    "\n"
    "Returns:\n"
    "    16-character hex string from SHA-256 hash.",
    body,
};

}  // namespace tsl::runvault
