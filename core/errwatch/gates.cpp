// The client's gate: what "the genuine httpx" means for the bounded delivery.
#include "gates.hpp"

#include <array>
#include <cstddef>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "state.hpp"

namespace tsl::errwatch {

namespace {

PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

// In the order of StandardHttpx::client_methods.
std::array<PyObject*, 4> client_method_names() {
  return {"post"_name, "request"_name, "build_request"_name, "send"_name};
}

}  // namespace

void remember_standard_httpx(State& state, PyObject* httpx) {
  if (!PyModule_Check(httpx)) return;
  PyObject* client = PyDict_GetItemWithError(PyModule_GetDict(httpx), "Client"_name);
  if (client == nullptr) {
    if (PyErr_Occurred()) throw_python_error();
    return;
  }
  if (!PyType_Check(client)) return;
  StandardHttpx standard{Ref::own(httpx), Ref::own(client), {}};
  const auto names = client_method_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    Ref method = find_on_type(as_type(client), names[i]);
    // Only plain functions can be pinned by their code; anything else keeps
    // the gate shut, and every delivery takes the plain post.
    if (!method || !PyFunction_Check(method.get())) return;
    standard.methods_as_imported.rest_on_function(method.get());
    standard.client_methods[i] = std::move(method);
  }
  state.httpx = std::move(standard);
}

bool genuine_httpx_client(const Invocation& in, PyObject* client) {
  State& state = state_of(in);
  const StandardHttpx& standard = state.httpx;
  if (!standard.client_class || Py_TYPE(client) != as_type(standard.client_class.get())) return false;
  return state.genuine_httpx.open(state.names, [&](Gate::Basis& basis) {
    // A rebinding of httpx in the namespace, or of Client in httpx, closes the gate.
    if (!basis.rest_on_dict(in.globals())) return false;
    if (PyDict_GetItemWithError(in.globals(), "httpx"_name) != standard.module.get()) return false;
    PyObject* httpx_namespace = PyModule_GetDict(standard.module.get());
    if (!basis.rest_on_dict(httpx_namespace)) return false;
    if (PyDict_GetItemWithError(httpx_namespace, "Client"_name) != standard.client_class.get()) return false;
    // So does any change to the class or a base, or to the code or defaults
    // of the methods; they are then asked for again.
    PyTypeObject* client_class = as_type(standard.client_class.get());
    if (!basis.rest_on_class(client_class) || !standard.methods_as_imported.unchanged()) return false;
    const auto names = client_method_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      Ref method = find_on_type(client_class, names[i]);
      if (method.get() != standard.client_methods[i].get()) return false;
      basis.rest_on_function(method.get());
    }
    return true;
  });
}

}  // namespace tsl::errwatch
