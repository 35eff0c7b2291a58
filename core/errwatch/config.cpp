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
    {"tessaline.app", "production"},          {"api.tessaline.app", "production"}, {"dev.tessaline.app", "development"},
    {"api.dev.tessaline.app", "development"}, {"demo.tessaline.app", "staging"},   {"trial.tessaline.app", "trial"},
};

Ref host_settings() {
  Ref settings = import_from("tessaline", "settings"_name);
  Ref get_settings = getattr(settings.get(), "get_settings"_name);
  return call(get_settings.get());
}

Ref parse_url(PyObject* url) {
  Ref urlparse = import_from("urllib.parse", "urlparse"_name);
  return call(urlparse.get(), {url});
}

Ref hostname_of(PyObject* url) { return getattr(parse_url(url).get(), "hostname"_name); }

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
  // Exactly str, as everywhere else: a subclass may parse differently.
  if (!PyUnicode_CheckExact(api_host.get()) && api_host.get() != Py_None) {
    raise(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(api_host.get())->tp_name);
  }
  return environment_of(hostname_of(api_host.get()).get());
}

// Runs `work`; an exception of `family` means "use the fallback" and is
// cleared (false), anything else goes on.
template <typename Work>
bool run_guarded(PyObject* family, Work&& work) {
  try {
    work();
    return true;
  } catch (const PythonError&) {
    if (!pending_error_is(family)) throw;
    PyErr_Clear();
    return false;
  }
}

// Settings never fail tracking.
Ref resolve_body(const Args<kNoParams>&) {
  const char* environment = "unknown";
  run_guarded(PyExc_Exception, [&] { environment = resolve(); });
  return new_str(environment);
}

// Why an override cannot be used, as a text for the warning, or an empty Ref
// when it can. The texts never quote the value: a token is a secret, and a
// URL may carry one.
using Refusal = Ref (*)(const Invocation& in, PyObject* value);

Ref not_a_str(PyObject* value) {
  return check(PyUnicode_FromFormat("it must be a str, not %.200s", Py_TYPE(value)->tp_name));
}

// The token travels unencoded in the query: letters and digits only.
Ref token_refusal(const Invocation&, PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return not_a_str(value);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  bool usable = length > 0 && length <= 128;
  for (Py_ssize_t i = 0; usable && i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
    usable = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return usable ? Ref{} : new_str("it must be 1 to 128 ASCII letters or digits");
}

// Plain http would send the token in the clear; it is accepted only where the
// request never leaves this machine, for a local intake.
bool is_loopback(PyObject* hostname) {
  for (const char* loopback : {"127.0.0.1", "::1", "localhost"}) {
    if (PyUnicode_CompareWithASCIIString(hostname, loopback) == 0) return true;
  }
  return false;
}

bool scheme_is(PyObject* scheme, const char* expected) {
  return PyUnicode_Check(scheme) && PyUnicode_CompareWithASCIIString(scheme, expected) == 0;
}

// Whitespace and control characters: urllib drops tabs and line breaks
// before parsing, so such a URL would pass the checks below and then be
// refused by httpx at every flush, dropping every batch.
bool has_blank_or_control(PyObject* value) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || Py_UNICODE_ISSPACE(c)) return true;
  }
  return false;
}

// Searched in the text itself: the parser reports an empty query or fragment
// ("...logs?" or "...logs#") as none, yet the client's own "?dd-api-key=..."
// after it would be cut off or mangled.
bool contains(PyObject* value, Py_UCS4 c) {
  return PyUnicode_FindChar(value, c, 0, PyUnicode_GET_LENGTH(value), 1) >= 0;
}

// The client's own httpx (the module attribute, as at every flush) must take
// the URL; its verdict decides, since it is the one that sends.
bool httpx_accepts(const Invocation& in, PyObject* value) {
  return run_guarded(PyExc_Exception, [&] {
    Ref httpx = in.lookup("httpx"_name);
    call(getattr(httpx.get(), "URL"_name).get(), {value});
  });
}

// An https URL with a host (or http to a loopback host), and nothing after the
// path that would collide with the query the client appends.
Ref intake_url_refusal(const Invocation& in, PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return not_a_str(value);
  if (has_blank_or_control(value)) return new_str("it contains whitespace or control characters");
  if (contains(value, '?')) return new_str("it has a query, which the client sets itself");
  if (contains(value, '#')) return new_str("it has a fragment");
  Ref parts;
  const bool parsed = run_guarded(PyExc_Exception, [&] {
    parts = parse_url(value);
    getattr(parts.get(), "port"_name);  // refuses a port that is not a number in range
  });
  if (!parsed) return new_str("it is not a valid URL");
  Ref scheme = getattr(parts.get(), "scheme"_name);
  Ref hostname = getattr(parts.get(), "hostname"_name);
  if (!PyUnicode_Check(hostname.get()) || !is_true(hostname.get())) return new_str("it names no host");
  if (!scheme_is(scheme.get(), "https") && !(scheme_is(scheme.get(), "http") && is_loopback(hostname.get()))) {
    return new_str("it must use https (http only for 127.0.0.1, ::1 or localhost)");
  }
  if (!httpx_accepts(in, value)) return new_str("httpx refuses it as a URL");
  return {};
}

struct Override {
  const char* key;       // in the "errwatch" settings
  const char* variable;  // the environment variable behind it
  const char* constant;  // the module constant it replaces
  Refusal refusal;
};

constexpr Override kTokenOverride{"client_token", "TESSALINE_ERRWATCH_CLIENT_TOKEN", "CLIENT_TOKEN", token_refusal};
constexpr Override kIntakeUrlOverride{"intake_url", "TESSALINE_ERRWATCH_INTAKE_URL", "INTAKE_URL", intake_url_refusal};

// The value to use, or an empty Ref when the setting is unset or refused; a
// refusal is reported through the warnings machinery, so its filters apply
// (and one that turns the warning into an error makes this throw).
Ref usable_value(const Invocation& in, const Override& override, const Ref& value) {
  if (!value || value.get() == Py_None) return {};
  Ref why = override.refusal(in, value.get());
  if (!why) return value;
  check_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "errwatch %s (%s) refused: %U; %s keeps its current value",
                                override.key, override.variable, why.get(), override.constant));
  return {};
}

}  // namespace

IntakeOverrides read_intake_overrides(const Invocation& in) {
  Ref token;
  Ref url;
  run_guarded(PyExc_Exception, [&] {
    Ref settings = host_settings();
    Ref intake = call_method(settings.get(), "get"_name, {"errwatch"_name});
    if (intake.get() == Py_None) return;
    token = call_method(intake.get(), "get"_name, {"client_token"_name});
    url = call_method(intake.get(), "get"_name, {"intake_url"_name});
  });
  IntakeOverrides usable;
  usable.token = usable_value(in, kTokenOverride, token);
  usable.intake_url = usable_value(in, kIntakeUrlOverride, url);
  return usable;
}

void apply_intake_overrides(const Invocation& in, const IntakeOverrides& overrides) {
  if (overrides.token) in.assign("CLIENT_TOKEN"_name, overrides.token.get());
  if (overrides.intake_url) in.assign("INTAKE_URL"_name, overrides.intake_url.get());
}

const FunctionSpec resolve_environment = define_function<kNoParams, resolve_body>(
    "_resolve_environment", nullptr, "str", "Resolve environment name from the API host setting.");

}  // namespace tsl::errwatch
