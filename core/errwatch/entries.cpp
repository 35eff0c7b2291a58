// Log entries from errors and warnings, in the layout the logs intake reads.
// Keys are interned and values computed afresh on every call, in the order
// the entry lists them.
#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "functions.hpp"

namespace tsl::errwatch {

namespace {

// Looks the module up in the module's namespace and fetches the attribute afresh on every call, so
// a rebinding of either takes effect on the next entry.
Ref call_attribute(const Invocation& in, const Name& module_name, PyObject* attribute) {
  Ref module = in.lookup(module_name);
  Ref function = getattr(module.get(), attribute);
  return call(function.get());
}

// Both parts go through format_plain: before init runs, the import-time values "unknown" and ""
// give "env:unknown,version:".
Ref tags(const Invocation& in) {
  Ref environment = format_plain(in.lookup("_env"_name).get());
  Ref version = format_plain(in.lookup("_version"_name).get());
  return concat({"env:"_name, environment.get(), ",version:"_name, version.get()});
}

// The host name is asked for on every entry; a host named "web1" gives "tsl-server-web1".
Ref hostname(const Invocation& in) {
  Ref name = call_attribute(in, "socket"_name, "gethostname"_name);
  return concat({"tsl-server-"_name, format_plain(name.get()).get()});
}

// Keys 1 to 7, shared by error and warning entries.
Ref entry_head(const Invocation& in, PyObject* message, PyObject* status) {
  Ref entry = new_dict();
  set_item(entry.get(), "message"_name, message);
  set_item(entry.get(), "status"_name, status);
  set_item(entry.get(), "service"_name, in.lookup("SERVICE"_name).get());
  set_item(entry.get(), "ddsource"_name, in.lookup("SOURCE"_name).get());
  set_item(entry.get(), "ddtags"_name, tags(in).get());
  set_item(entry.get(), "hostname"_name, hostname(in).get());
  // The timestamp comes from the namespace's _now_ms, so a rebound _now_ms changes the date of
  // every later entry.
  Ref now = in.lookup("_now_ms"_name);
  set_item(entry.get(), "date"_name, call(now.get()).get());
  return entry;
}

// Chooses how many fixed context keys an entry carries: full adds the OS platform and release,
// short_form keeps only the two versions.
enum class Detail { full, short_form };

// The fixed context keys, then the caller's pairs as a dict update: a key
// equal to a fixed one replaces its value in place.
Ref context_of(const Invocation& in, PyObject* caller_context, Detail detail) {
  Ref context = new_dict();
  set_item(context.get(), "server_version"_name, in.lookup("_version"_name).get());
  set_item(context.get(), "python_version"_name, call_attribute(in, "platform"_name, "python_version"_name).get());
  if (detail == Detail::full) {
    Ref sys = in.lookup("sys"_name);
    set_item(context.get(), "os_platform"_name, getattr(sys.get(), "platform"_name).get());
    set_item(context.get(), "os_release"_name, call_attribute(in, "platform"_name, "release"_name).get());
  }
  // Caller keys overwrite or follow the fixed ones: {"server_version": "x", "user": 1} keeps
  // server_version first with the value "x" and adds user last.
  check_status(PyDict_Update(context.get(), caller_context));
  return context;
}

// An empty context counts as none.
Ref caller_context(PyObject* context) {
  // None or a falsy dict such as {} becomes a fresh empty dict, so context_of always gets a
  // mapping to merge.
  if (context != Py_None && is_true(context)) return Ref::own(context);
  return new_dict();
}

// The error parameter has no Accepts check, so any object reaches _normalize_error; only context
// is limited to an exact dict or None.
constexpr Param track_error_params[] = {
    {"error", "Exception | str"},
    {"context", "dict[str, Any] | None", Accepts::exactly_dict_or_none, ParamKind::positional_or_keyword,
     defaults_to_none},
};

constexpr Param track_warning_params[] = {
    {"message", "str", Accepts::exactly_str},
    {"context", "dict[str, Any] | None", Accepts::exactly_dict_or_none, ParamKind::positional_or_keyword,
     defaults_to_none},
};

constexpr Param normalize_params[] = {
    {"error", "Exception | str"},
};

Ref track_error_body(const Args<track_error_params>& args) {
  const Invocation& in = args.invocation();
  // With tracking off, before init or after shutdown, nothing is built: no host name lookup, no
  // clock call, no enqueue.
  if (!is_true(in.lookup("_enabled"_name).get())) return none_ref();
  Ref context = caller_context(args.get<"context">());
  // Normalising goes through the namespace's _normalize_error, so its result must answer ["kind"],
  // ["message"] and ["stack"].
  Ref normalize = in.lookup("_normalize_error"_name);
  Ref err = call(normalize.get(), {args.get<"error">()});
  Ref message = check(PyObject_GetItem(err.get(), "message"_name));
  // An empty message, such as str(ValueError()), is replaced only in the entry's top-level
  // message; the nested error dict keeps the empty one.
  if (!is_true(message.get())) message = Ref::own("Unknown error"_name);
  Ref entry = entry_head(in, message.get(), "error"_name);
  Ref error = new_dict();
  // Only these three keys are copied; any other key in the normalised result is dropped.
  for (PyObject* key : {"kind"_name, "message"_name, "stack"_name}) {
    set_item(error.get(), key, check(PyObject_GetItem(err.get(), key)).get());
  }
  set_item(entry.get(), "error"_name, error.get());
  set_item(entry.get(), "context"_name, context_of(in, context.get(), Detail::full).get());
  // The enqueue may flush in this thread when the buffer reaches MAX_BUFFER_SIZE, so this call can
  // wait on a delivery.
  Ref enqueue = in.lookup("_enqueue"_name);
  call(enqueue.get(), {entry.get()});
  return none_ref();
}

Ref track_warning_body(const Args<track_warning_params>& args) {
  const Invocation& in = args.invocation();
  if (!is_true(in.lookup("_enabled"_name).get())) return none_ref();
  Ref context = caller_context(args.get<"context">());
  // The warning text is used as given, with no substitute for an empty one, and the entry gets no
  // "error" key.
  Ref entry = entry_head(in, args.get<"message">(), "warn"_name);
  set_item(entry.get(), "context"_name, context_of(in, context.get(), Detail::short_form).get());
  Ref enqueue = in.lookup("_enqueue"_name);
  call(enqueue.get(), {entry.get()});
  return none_ref();
}

Ref normalized(PyObject* kind, PyObject* message, PyObject* stack) {
  Ref result = new_dict();
  set_item(result.get(), "kind"_name, kind);
  set_item(result.get(), "message"_name, message);
  set_item(result.get(), "stack"_name, stack);
  return result;
}

Ref normalize_body(const Args<normalize_params>& args) {
  const Invocation& in = args.invocation();
  PyObject* error = args.get<"error">();
  PyObject* plain_kind = "Error"_name;
  // Only Exception subclasses take this path: KeyboardInterrupt or SystemExit passed in fall
  // through to the str branch with kind "Error".
  if (check_status(PyObject_IsInstance(error, PyExc_Exception))) {
    // The kind is the bare class name, so ValueError("bad") gives kind "ValueError" and message
    // "bad".
    Ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), "__name__"_name);
    Ref message = check(PyObject_Str(error));
    Ref traceback = in.lookup("traceback"_name);
    Ref format_exception = getattr(traceback.get(), "format_exception"_name);
    Ref lines = call(format_exception.get(), {error});
    // format_exception returns a list of text lines; joining them with "" keeps their own line
    // breaks in the stack.
    Ref stack = check(PyUnicode_Join(""_name, lines.get()));
    return normalized(kind.get(), message.get(), stack.get());
  }
  // A string stays the message unchanged; any other object is passed through str(), so 42 gives
  // the message "42", both with an empty stack.
  if (PyUnicode_Check(error)) return normalized(plain_kind, error, ""_name);
  return normalized(plain_kind, check(PyObject_Str(error)).get(), ""_name);
}

Ref now_ms_body(const Args<kNoParams>&) {
  // The time module is imported here because the import steps bind no time module into the
  // namespace.
  Ref time = import_module("time"_name);
  Ref seconds = call_method(time.get(), "time"_name);
  Ref thousand = check(PyLong_FromLong(1000));
  Ref product = check(PyNumber_Multiply(seconds.get(), thousand.get()));
  // int() truncates toward zero: 1700000000.1234 seconds gives 1700000000123 milliseconds.
  return check(PyNumber_Long(product.get()));
}

}  // namespace

// The name given here is the one the import steps bind; the other functions reach this one through
// the namespace by that name.
const FunctionSpec track_error =
    define_function<track_error_params, track_error_body>("track_error", nullptr, "None",
                                                          "Track an error with the Datadog logs intake.\n"
                                                          "\n"
                                                          "Args:\n"
                                                          "    error: The exception or error message string.\n"
                                                          "    context: Additional context key-value pairs.");

const FunctionSpec track_warning =
    define_function<track_warning_params, track_warning_body>("track_warning", nullptr, "None",
                                                              "Track a warning with the Datadog logs intake.\n"
                                                              "\n"
                                                              "Args:\n"
                                                              "    message: Warning message.\n"
                                                              "    context: Additional context key-value pairs.");

const FunctionSpec normalize_error = define_function<normalize_params, normalize_body>(
    "_normalize_error", nullptr, "dict[str, str]", "Normalize an error into a dict with kind, message, and stack.");

const FunctionSpec now_ms =
    define_function<kNoParams, now_ms_body>("_now_ms", nullptr, "int", "Return current time in milliseconds.");

}  // namespace tsl::errwatch
