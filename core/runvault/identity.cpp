// The simulation identity: 16 hex digits cut from the SHA-256 of the canonical
// JSON text of the six identity fields. Stored files carry these IDs, so every
// step here is fixed for good.
#include <string>
#include <utility>
#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

#include "canonical_json.hpp"
#include "functions.hpp"
#include "standard_json.hpp"

namespace tsl::runvault {

namespace {

enum Arg { component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type };

constexpr std::size_t kIdBytes = 8;

// hashlib.sha256 as imported with the module: the native path hashes with
// this very function, and only while the namespace still reaches it. Per
// process: it is the interpreter's own hashlib as first imported here, the
// same object for any module that asks, and each call checks it afresh.
struct StandardHash {
  PyObject* hashlib = nullptr;
  PyObject* sha256 = nullptr;
};
StandardHash standard;

Ref identity_data(const Invocation& in, PyObject* dumped_hyperparameters) {
  Ref data = new_dict();
  set_item(data.get(), "component_name"_name, in.arg(component_name));
  set_item(data.get(), "factory_name"_name, in.arg(factory_name));
  set_item(data.get(), "component_settings"_name, in.arg(component_settings));
  set_item(data.get(), "model_parameters"_name, in.arg(model_parameters));
  set_item(data.get(), "hyperparameters"_name, dumped_hyperparameters);
  set_item(data.get(), "simulation_type"_name, in.arg(simulation_type));
  return data;
}

// The members in sorted key order, as json.dumps(sort_keys=True) writes them.
bool write_identity_text(const Invocation& in, PyObject* dumped_hyperparameters, std::string& text) {
  const std::pair<const char*, PyObject*> members[] = {
      {"component_name", in.arg(component_name)},     {"component_settings", in.arg(component_settings)},
      {"factory_name", in.arg(factory_name)},         {"hyperparameters", dumped_hyperparameters},
      {"model_parameters", in.arg(model_parameters)}, {"simulation_type", in.arg(simulation_type)},
  };
  text += '{';
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ", ";
    text += '"';
    text += key;
    text += "\": ";
    if (!write_canonical_json(value, text)) return false;
  }
  text += '}';
  return true;
}

bool namespace_holds_standard_functions(const Invocation& in) {
  if (standard.hashlib == nullptr) return false;
  Ref json = in.find("json"_name);
  if (!json || !reaches_standard_json_dumps(in, json.get())) return false;
  Ref hashlib = in.find("hashlib"_name);
  if (hashlib.get() != standard.hashlib) return false;
  // A failing attribute read here is no error: the interpreted path meets it.
  Ref sha256 = Ref::steal(PyObject_GetAttr(hashlib.get(), "sha256"_name));
  PyErr_Clear();
  return sha256.get() == standard.sha256;
}

Ref native_identity(const Invocation& in, PyObject* dumped_hyperparameters) {
  if (!namespace_holds_standard_functions(in)) return {};
  std::string text;
  text.reserve(512);
  if (!write_identity_text(in, dumped_hyperparameters, text)) return {};
  // The text is ASCII, so these bytes are what str.encode() gives.
  Ref encoded = check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  Ref hash = call(standard.sha256, {encoded.get()});
  Ref digest = call_method(hash.get(), "digest"_name);
  if (!PyBytes_CheckExact(digest.get()) || PyBytes_GET_SIZE(digest.get()) < static_cast<Py_ssize_t>(kIdBytes)) {
    return {};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.get()));
  char hex[2 * kIdBytes];
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    hex[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[bytes[i] & 0xf];
  }
  return check(PyUnicode_FromStringAndSize(hex, sizeof hex));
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

// The identity as the module's json and hashlib compute it.
Ref interpreted_identity(const Invocation& in, PyObject* dumped_hyperparameters) {
  Ref data = identity_data(in, dumped_hyperparameters);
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

Ref body(Invocation& in) {
  Ref dumped = call_method(in.arg(hyperparameters), "model_dump"_name);
  if (Ref id = native_identity(in, dumped.get())) return id;
  return interpreted_identity(in, dumped.get());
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

Ref compute_identity_of_call(const Invocation& in) {
  Ref compute = in.lookup("_compute_simulation_id"_name);
  return call(compute.get(), {},
              {{"component_name"_name, in.arg(component_name)},
               {"factory_name"_name, in.arg(factory_name)},
               {"component_settings"_name, in.arg(component_settings)},
               {"model_parameters"_name, in.arg(model_parameters)},
               {"hyperparameters"_name, in.arg(hyperparameters)},
               {"simulation_type"_name, in.arg(simulation_type)}});
}

void remember_standard_hash(PyObject* hashlib) {
  if (standard.hashlib != nullptr) return;
  Ref sha256 = getattr(hashlib, "sha256"_name);
  standard = {Ref::own(hashlib).release(), sha256.release()};
}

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
    "Args:\n" TSL_IDENTITY_FIELDS_ARGS
    "\n"
    "Returns:\n"
    "    16-character hex string from SHA-256 hash.",
    body,
};

}  // namespace tsl::runvault
