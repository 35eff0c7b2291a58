// Buffering and delivery: entries wait in `_buffer` until a flush takes the
// oldest batch and POSTs it to the logs intake. Delivery is best effort and at
// most once: a batch leaves the buffer before it is sent and never returns.
#include <algorithm>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"
#include "deadline.hpp"
#include "functions.hpp"
#include "gates.hpp"
#include "state.hpp"

namespace tsl::errwatch {

namespace {

constexpr Param enqueue_params[] = {
    {"entry", "dict[str, Any]", Accepts::exactly_dict},
};

// The lock guards only the append and the length test: the flush it may
// start runs after the lock is released, since the lock is not reentrant.
Ref enqueue_body(const Args<enqueue_params>& args) {
  const Invocation& in = args.invocation();
  PyObject* entry = args.get<"entry">();
  bool should_flush = false;
  Ref lock = in.lookup("_buffer_lock"_name);
  with_context(&in.module_state(), lock.get(), [&](PyObject*) {
    Ref buffer = in.lookup("_buffer"_name);
    call_method(buffer.get(), "append"_name, {entry});
    Ref length = check(PyLong_FromSsize_t(length_of(buffer.get())));
    Ref limit = in.lookup("MAX_BUFFER_SIZE"_name);
    should_flush = check_status(PyObject_RichCompareBool(length.get(), limit.get(), Py_GE)) == 1;
  });
  if (should_flush) {
    Ref flush = in.lookup("_flush"_name);
    call(flush.get());
  }
  return none_ref();
}

// Takes the oldest entries, at most MAX_PAYLOAD_ITEMS, in one hold of the
// lock, so every entry leaves the buffer in exactly one batch.
Ref take_batch(const Invocation& in) {
  Ref batch;
  Ref lock = in.lookup("_buffer_lock"_name);
  with_context(&in.module_state(), lock.get(), [&](PyObject*) {
    Ref buffer = in.lookup("_buffer"_name);
    if (!is_true(buffer.get())) return;
    Ref limit = in.lookup("MAX_PAYLOAD_ITEMS"_name);
    Ref front = check(PySlice_New(nullptr, limit.get(), nullptr));
    batch = check(PyObject_GetItem(buffer.get(), front.get()));
    check_status(PyObject_DelItem(buffer.get(), front.get()));
  });
  return batch;
}

Ref request_url(const Invocation& in) {
  Ref intake = format_plain(in.lookup("INTAKE_URL"_name).get());
  Ref token = format_plain(in.lookup("CLIENT_TOKEN"_name).get());
  Ref source = format_plain(in.lookup("SOURCE"_name).get());
  Ref service = format_plain(in.lookup("SERVICE"_name).get());
  return concat({intake.get(), "?dd-api-key="_name, token.get(), "&ddsource="_name, source.get(), "&service="_name,
                 service.get()});
}

// One new client per request, entered as a `with` statement enters it. On the
// genuine httpx the request goes out within the client's timeout as a whole
// and its answer is left unread (deadline.hpp); otherwise the module's httpx,
// whatever it now is, gets exactly the plain post.
void post_batch(const Invocation& in, PyObject* url, PyObject* batch) {
  Ref httpx = in.lookup("httpx"_name);
  Ref client_class = getattr(httpx.get(), "Client"_name);
  Ref timeout = new_float(kRequestTimeoutS);
  Ref client = call(client_class.get(), {}, {{"timeout"_name, timeout.get()}});
  with_context(&in.module_state(), client.get(), [&](PyObject* entered) {
    Ref headers = new_dict();
    Ref json_type = new_str("application/json");
    set_item(headers.get(), "Content-Type"_name, json_type.get());
    if (genuine_httpx_client(in, entered)) return send_within_deadline(in, entered, url, batch, headers.get());
    Ref post = getattr(entered, "post"_name);
    call(post.get(), {url}, {{"json"_name, batch}, {"headers"_name, headers.get()}});
  });
}

// A batch on its way, for shutdown() to wait for: from the moment it
// leaves the buffer until its request is over.
class FlushUnderWay {
 public:
  explicit FlushUnderWay(State& state) : threads_(state.flushing_threads) {
    threads_.push_back(PyThread_get_thread_ident());
  }
  ~FlushUnderWay() {
    if (!may_call_interpreter()) return;  // a thread ended at exit: nobody waits any more
    const auto mine = std::find(threads_.begin(), threads_.end(), PyThread_get_thread_ident());
    if (mine != threads_.end()) threads_.erase(mine);
  }
  FlushUnderWay(const FlushUnderWay&) = delete;
  FlushUnderWay& operator=(const FlushUnderWay&) = delete;

 private:
  std::vector<unsigned long>& threads_;
};

Ref flush_body(const Args<kNoParams>& args) {
  const Invocation& in = args.invocation();
  Ref batch = take_batch(in);
  if (!batch) return none_ref();
  const FlushUnderWay under_way(state_of(in));
  Ref url = request_url(in);
  try {
    post_batch(in, url.get(), batch.get());
  } catch (const PythonError&) {
    // Best effort: a failed batch is dropped without a word. Interrupts and
    // exits are not delivery failures and go on.
    if (!pending_error_is(PyExc_Exception)) throw;
    PyErr_Clear();
  }
  return none_ref();
}

}  // namespace

const FunctionSpec enqueue = define_function<enqueue_params, enqueue_body>(
    "_enqueue", nullptr, "None", "Add a log entry to the buffer, flushing if full.");

const FunctionSpec flush = define_function<kNoParams, flush_body>(
    "_flush", nullptr, "None", "Send all buffered log entries to the Datadog logs intake.");

}  // namespace tsl::errwatch
