// Configuration read from the host settings: the environment name behind the
// API host, and the optional intake token and URL.
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"

namespace tsl::errwatch {

namespace {

constexpr const char* kDefaultApiUrl = "https://api.tessaline.app";

struct KnownHost {
  const char* host;
  const char* environment;
};

// First match wins.
constexpr KnownHost kKnownHosts[] = {
    {"tessaline.app", "production"},      {"api.tessaline.app", "production"},
    {"dev.tessaline.app", "development"}, {"api.dev.tessaline.app", "development"},
    {"demo.tessaline.app", "staging"},    {"trial.tessaline.app", "trial"},
};

Ref host_settings() {
  Ref settings = import_from("tessaline", "settings"_name);
  Ref get_settings = getattr(settings.get(), "get_settings"_name);
  return call(get_settings.get());
}

Ref hostname_of(PyObject* url) {
  Ref urlparse = import_from("urllib.parse", "urlparse"_name);
  Ref parts = call(urlparse.get(), {url});
  return getattr(parts.get(), "hostname"_name);
}

const char* environment_of(PyObject* hostname) {
  if (hostname == Py_None || !is_true(hostname)) return "unknown";
  for (const KnownHost& known : kKnownHosts) {
    if (PyUnicode_Check(hostname) && PyUnicode_CompareWithASCIIString(hostname, known.host) == 0) {
      return known.environment;
    }
  }
  return "unknown";
}

const char* resolve() {
  Ref settings = host_settings();
  Ref empty = new_dict();
  Ref api = call_method(settings.get(), "get"_name, {"api"_name, empty.get()});
  Ref default_url = new_str(kDefaultApiUrl);
  Ref api_host = call_method(api.get(), "get"_name, {"host"_name, default_url.get()});
  if (!PyUnicode_Check(api_host.get()) && api_host.get() != Py_None) {
    raise(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(api_host.get())->tp_name);
  }
  return environment_of(hostname_of(api_host.get()).get());
}

// Settings never fail tracking: an Exception here means "use the fallback".
template <typename Work>
bool run_guarded(Work&& work) {
  try {
    work();
    return true;
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
    return false;
  }
}

Ref resolve_body(Invocation&) {
  const char* environment = "unknown";
  run_guarded([&] { environment = resolve(); });
  return new_str(environment);
}

// The token travels unencoded in the query: letters and digits only.
bool is_usable_token(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  if (length == 0 || length > 128) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// An https URL with a host, and nothing after the path that would collide
// with the query the client appends.
bool is_usable_intake_url(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return false;
  Ref urlparse = import_from("urllib.parse", "urlparse"_name);
  Ref parts = call(urlparse.get(), {value});
  Ref scheme = getattr(parts.get(), "scheme"_name);
  Ref hostname = getattr(parts.get(), "hostname"_name);
  Ref query = getattr(parts.get(), "query"_name);
  Ref fragment = getattr(parts.get(), "fragment"_name);
  return PyUnicode_Check(scheme.get()) && PyUnicode_CompareWithASCIIString(scheme.get(), "https") == 0 &&
         hostname.get() != Py_None && is_true(hostname.get()) && !is_true(query.get()) &&
         !is_true(fragment.get());
}

}  // namespace

void apply_intake_settings(const Invocation& in) {
  run_guarded([&] {
    Ref settings = host_settings();
    Ref intake = call_method(settings.get(), "get"_name, {"errwatch"_name});
    if (intake.get() == Py_None) return;
    Ref token = call_method(intake.get(), "get"_name, {"client_token"_name});
    Ref url = call_method(intake.get(), "get"_name, {"intake_url"_name});
    if (is_usable_token(token.get())) in.assign("CLIENT_TOKEN"_name, token.get());
    if (is_usable_intake_url(url.get())) in.assign("INTAKE_URL"_name, url.get());
  });
}

const FunctionSpec resolve_environment{
    "_resolve_environment", nullptr, {}, "str", "Resolve environment name from the API host setting.", resolve_body,
};

}  // namespace tsl::errwatch
