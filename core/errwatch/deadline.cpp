// The bounded delivery. httpx's timeout bounds each read and each write, not
// the request: an intake (or a proxy in front of it) that sends one header
// byte every few seconds holds a plain post for as long as it keeps sending,
// and the post then reads the whole answer, however large.
//
// Here the request is the one post would build, on the same new client, and
// httpx's own "trace" request extension carries the deadline: httpcore calls
// it as each connection is opened and hands it each network stream it makes
// (the TCP connection, the TLS layer over it, a proxy's tunnel). The hook
// gives each such stream a read and a write that take the smaller of their
// own timeout and the time left, and time out once none is left; a TLS
// handshake starts with the time left as its timeout. The clock starts with
// the first connection attempt, so that attempt runs with the client's own
// timeout, unchanged. The response comes back once its headers are in and is
// closed unread.
//
// Nothing runs beside the request: no thread, no timer. The stand-ins live
// on the streams of this one request only and are taken off when it is done.
#include "deadline.hpp"

#include <chrono>
#include <initializer_list>
#include <utility>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "state.hpp"

namespace tsl::errwatch {

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One delivery's clock: a list whose one item is its deadline, in
// monotonic_seconds(), or None until the first connection attempt starts it.
// A list, so that the partials handed to httpx can share it.
Ref new_clock() {
  Ref clock = new_list();
  check_status(PyList_Append(clock.get(), Py_None));
  return clock;
}

struct Reading {
  double left;       // seconds
  bool started_now;  // this reading started the clock
};

Reading read_clock(PyObject* clock) {
  if (!PyList_CheckExact(clock) || PyList_GET_SIZE(clock) != 1) {
    raise(PyExc_TypeError, "a delivery clock must be a list of one deadline");
  }
  PyObject* deadline = PyList_GET_ITEM(clock, 0);
  const double now = monotonic_seconds();
  if (deadline == Py_None) {
    Ref started = new_float(now + kRequestTimeoutS);
    check_status(PyList_SetItem(clock, 0, started.release()));
    return {kRequestTimeoutS, true};
  }
  if (!PyFloat_CheckExact(deadline)) raise(PyExc_TypeError, "a delivery clock must be a list of one deadline");
  return {PyFloat_AS_DOUBLE(deadline) - now, false};
}

// httpcore's own error for the phase that ran out of time, as its streams
// raise it when one of their own timeouts expires.
[[noreturn]] void raise_timeout(PyObject* kind) {
  Ref httpcore = import_module("httpcore"_name);
  Ref error = getattr(httpcore.get(), kind);
  PyErr_SetString(error.get(), "timed out");
  throw_python_error();
}

// The smaller of an operation's own timeout (None: none) and the time left.
Ref bounded_timeout(PyObject* own, double left) {
  if (own != Py_None) {
    const double seconds = PyFloat_AsDouble(own);
    if (seconds == -1.0 && PyErr_Occurred()) throw_python_error();
    if (seconds <= left) return Ref::own(own);
  }
  return new_float(left);
}

// A stream's read or write, given the time left.
Ref within_deadline(PyObject* clock, PyObject* operation, PyObject* data, PyObject* timeout, PyObject* timeout_kind) {
  const Reading reading = read_clock(clock);
  if (reading.left <= 0) raise_timeout(timeout_kind);
  Ref bounded = bounded_timeout(timeout, reading.left);
  return call(operation, {data}, {{"timeout"_name, bounded.get()}});
}

// httpcore calls a stream's read(max_bytes, timeout) and write(buffer,
// timeout), the first by position or by keyword.
constexpr Param read_params[] = {
    {"clock", "list"},
    {"read", "Callable[..., bytes]"},
    {"max_bytes", "int"},
    {"timeout", "float | None", Accepts::anything, ParamKind::positional_or_keyword, defaults_to_none},
};

constexpr Param write_params[] = {
    {"clock", "list"},
    {"write", "Callable[..., None]"},
    {"buffer", "bytes"},
    {"timeout", "float | None", Accepts::anything, ParamKind::positional_or_keyword, defaults_to_none},
};

Ref read_body(const Args<read_params>& args) {
  return within_deadline(args.get<"clock">(), args.get<"read">(), args.get<"max_bytes">(), args.get<"timeout">(),
                         "ReadTimeout"_name);
}

Ref write_body(const Args<write_params>& args) {
  return within_deadline(args.get<"clock">(), args.get<"write">(), args.get<"buffer">(), args.get<"timeout">(),
                         "WriteTimeout"_name);
}

bool ends_with_any(PyObject* text, std::initializer_list<PyObject*> suffixes) {
  for (PyObject* suffix : suffixes) {
    const Py_ssize_t match = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
    if (match < 0) throw_python_error();
    if (match == 1) return true;
  }
  return false;
}

// functools.partial: how a helper is handed to httpx with its delivery's state.
Ref partial_class() {
  Ref functools = import_module("functools"_name);
  return getattr(functools.get(), "partial"_name);
}

// Gives `stream` the bounded read and write. A stream that takes no
// attribute (none of httpcore's does so today) keeps its own, each bounded by
// its own timeout, and the phases still start with the time left.
void bound_stream(const State& state, PyObject* clock, PyObject* streams, PyObject* stream) {
  if (stream == Py_None) return;
  check_status(PyList_Append(streams, stream));
  Ref partial = partial_class();
  try {
    for (auto [name, helper] : {std::pair{"read"_name, state.deadline_helpers.read.get()},
                                std::pair{"write"_name, state.deadline_helpers.write.get()}}) {
      Ref own = getattr(stream, name);
      Ref bounded = call(partial.get(), {helper, clock, own.get()});
      setattr(stream, name, bounded.get());
    }
  } catch (const PythonError&) {
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
  }
}

// A connection attempt or TLS handshake gets the time left as its timeout,
// unless its own is shorter.
void bound_phase(PyObject* info, const Reading& reading) {
  if (reading.started_now) return;  // the first attempt: the whole timeout is left
  if (reading.left <= 0) raise_timeout("ConnectTimeout"_name);
  Ref own = call_method(info, "get"_name, {"timeout"_name, Py_None});
  Ref bounded = bounded_timeout(own.get(), reading.left);
  if (bounded.get() != own.get()) check_status(PyObject_SetItem(info, "timeout"_name, bounded.get()));
}

constexpr Param trace_params[] = {
    {"clock", "list"},
    {"streams", "list"},
    {"event", "str"},
    {"info", "dict[str, Any]"},
};

// httpcore's trace events are "<layer>.<step>.started" and ".complete" (and
// ".failed"), with the step's arguments, then its return value, in `info`.
Ref trace_body(const Args<trace_params>& args) {
  const Reading reading = read_clock(args.get<"clock">());
  PyObject* event = args.get<"event">();
  PyObject* info = args.get<"info">();
  if (!PyUnicode_Check(event)) return none_ref();
  if (ends_with_any(event,
                    {".connect_tcp.started"_name, ".connect_unix_socket.started"_name, ".start_tls.started"_name})) {
    bound_phase(info, reading);
  } else if (ends_with_any(event, {".connect_tcp.complete"_name, ".connect_unix_socket.complete"_name,
                                   ".start_tls.complete"_name})) {
    Ref stream = check(PyObject_GetItem(info, "return_value"_name));
    bound_stream(state_of(args.invocation()), args.get<"clock">(), args.get<"streams">(), stream.get());
  }
  return none_ref();
}

const FunctionSpec trace_within =
    define_function<trace_params, trace_body>("_trace_within_deadline", nullptr, "None", nullptr);
const FunctionSpec read_within =
    define_function<read_params, read_body>("_read_within_deadline", nullptr, "bytes", nullptr);
const FunctionSpec write_within =
    define_function<write_params, write_body>("_write_within_deadline", nullptr, "None", nullptr);

// Takes the stand-ins off the streams of a delivery when it is done, however
// it ended: each refers back to its stream, and the stream to it.
class StreamsRestored {
 public:
  explicit StreamsRestored(PyObject* streams) noexcept : streams_(streams) {}
  ~StreamsRestored() {
    if (!may_call_interpreter()) return;
    const ErrorScope keep;  // the delivery's own error, if any, goes on
    const Py_ssize_t count = PyList_GET_SIZE(streams_);
    for (Py_ssize_t i = 0; i < count; ++i) {
      for (PyObject* name : {"read"_name, "write"_name}) {
        if (PyObject_DelAttr(PyList_GET_ITEM(streams_, i), name) < 0) PyErr_Clear();
      }
    }
  }
  StreamsRestored(const StreamsRestored&) = delete;
  StreamsRestored& operator=(const StreamsRestored&) = delete;

 private:
  PyObject* streams_;  // borrowed: owned by the delivery, which outlives this
};

}  // namespace

void make_deadline_helpers(State& state, PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  Ref module_name = getattr(module, "__name__"_name);
  state.deadline_helpers = {make_function(trace_within, state, globals, module_name.get()),
                            make_function(read_within, state, globals, module_name.get()),
                            make_function(write_within, state, globals, module_name.get())};
}

void send_within_deadline(const Invocation& in, PyObject* client, PyObject* url, PyObject* batch, PyObject* headers) {
  const State& state = state_of(in);
  Ref clock = new_clock();
  Ref streams = new_list();
  Ref partial = partial_class();
  Ref hook = call(partial.get(), {state.deadline_helpers.trace.get(), clock.get(), streams.get()});
  Ref extensions = new_dict();
  set_item(extensions.get(), "trace"_name, hook.get());
  Ref build_request = getattr(client, "build_request"_name);
  Ref request = call(build_request.get(), {"POST"_name, url},
                     {{"json"_name, batch}, {"headers"_name, headers}, {"extensions"_name, extensions.get()}});
  const StreamsRestored restored(streams.get());
  Ref send = getattr(client, "send"_name);
  Ref response = call(send.get(), {request.get()}, {{"stream"_name, Py_True}});
  call_method(response.get(), "close"_name);
}

}  // namespace tsl::errwatch
