// The simulation identity: 16 hex digits cut from the SHA-256 of the canonical
// JSON text of the six identity fields. Stored files carry these IDs, so every
// step here is fixed for good.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

#include "canonical_json.hpp"
#include "functions.hpp"
#include "gates.hpp"

namespace tsl::runvault {

namespace {

// The identity fields of one call, each under its parameter name.
using Fields = std::array<Keyword, kIdentityFields.size()>;

// The fields in the order json.dumps(sort_keys=True) writes them (the names
// are ASCII, so byte order is code point order).
constexpr auto kSortedFields = [] {
  std::array<std::size_t, kIdentityFields.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return std::string_view(kIdentityFields[a].name) < std::string_view(kIdentityFields[b].name);
  });
  return order;
}();

constexpr std::size_t kIdBytes = 8;

// The hyperparameters enter as their dump.
Ref identity_data(const Fields& fields) {
  Ref data = new_dict();
  for (const Keyword& field : fields) set_item(data.get(), field.name, field.value);
  return data;
}

bool write_identity_text(const Fields& fields, std::string& text) {
  text += '{';
  for (const std::size_t i : kSortedFields) {
    if (text.size() > 1) text += ", ";
    text += '"';
    text += kIdentityFields[i].name;
    text += "\": ";
    if (!write_canonical_json(fields[i].value, text)) return false;
  }
  text += '}';
  return true;
}

Ref native_identity(const Invocation& in, const Fields& fields) {
  PyObject* sha256 = standard_sha256(in);
  if (sha256 == nullptr) return {};
  std::string text;
  text.reserve(512);
  if (!write_identity_text(fields, text)) return {};
  // The text is ASCII, so these bytes are what str.encode() gives.
  Ref encoded = check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  Ref hash = call(sha256, {encoded.get()});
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
Ref interpreted_identity(const Invocation& in, const Fields& fields) {
  Ref data = identity_data(fields);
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
    // A fixed format and its fragment, kept apart as in arguments.cpp.
    raise(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(id.get())->tp_name);
  }
  return id;
}

Ref body(const Args<kIdentityFields>& args) {
  const Invocation& in = args.invocation();
  Ref dumped = call_method(args.get<"hyperparameters">(), "model_dump"_name);
  Fields fields = with_identity_keywords(args, [](auto... field) { return Fields{field...}; });
  fields[param_index(kIdentityFields, "hyperparameters")].value = dumped.get();
  if (Ref id = native_identity(in, fields)) return id;
  return interpreted_identity(in, fields);
}

}  // namespace

const FunctionSpec compute_simulation_id =
    define_function<kIdentityFields, body>("_compute_simulation_id", nullptr, "str",
                                           "Compute a deterministic hash-based ID for a simulation.\n"
                                           "\n"
                                           "The ID is computed from the identity fields only, ensuring that\n"
                                           "the same inputs always produce the same ID.\n"
                                           "\n"
                                           "Args:\n" TSL_IDENTITY_FIELDS_ARGS
                                           "\n"
                                           "Returns:\n"
                                           "    16-character hex string from SHA-256 hash.");

}  // namespace tsl::runvault
