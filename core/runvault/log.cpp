/*
 * Sends messages to the host logger and removes URL userinfo from the text they show. emit looks
 * up `log` in the namespace on each call, calls it for a logger, joins prefix, cleaned value text
 * and suffix into one str, and calls the logger method named by the level. log_debug and
 * log_warning differ only in that level name and in the suffix.
 */
#include "log.hpp"

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

namespace tsl::runvault {

namespace {

void emit(const Invocation& in, PyObject* level, const char* prefix, PyObject* value, const char* suffix) {
  Ref log = in.lookup("log"_name);
  Ref logger = call(log.get());
  Ref text = concat({new_str(prefix).get(), text_without_userinfo(value).get(), new_str(suffix).get()});
  call_method(logger.get(), level, {text.get()});
}

}  // namespace

// A URL's userinfo ("user:password@" after "scheme://") may be a secret: it
// is cut out of the text, up to the last "@" before the path.
Ref text_without_userinfo(PyObject* value) {
  Ref text = format_plain(value);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  Ref separator = new_str("://");
  const Py_ssize_t scheme_end = PyUnicode_Find(text.get(), separator.get(), 0, length, 1);
  // PyUnicode_Find answers -2 with an exception set, and -1 when there is no match: only -2
  // raises.
  if (scheme_end == -2) throw_python_error();
  if (scheme_end < 0) return text;
  const Py_ssize_t host_start = scheme_end + 3;
  Py_ssize_t host_end = PyUnicode_FindChar(text.get(), '/', host_start, length, 1);
  if (host_end == -2) throw_python_error();
  // With no '/' after the host, the authority runs to the end of the text.
  if (host_end < 0) host_end = length;
  const Py_ssize_t at = PyUnicode_FindChar(text.get(), '@', host_start, host_end, -1);
  if (at == -2) throw_python_error();
  if (at < 0) return text;
  Ref before = check(PyUnicode_Substring(text.get(), 0, host_start));
  Ref after = check(PyUnicode_Substring(text.get(), at + 1, length));
  return concat({before.get(), after.get()});
}

void log_debug(const Invocation& in, const char* prefix, PyObject* value, const char* suffix) {
  emit(in, "debug"_name, prefix, value, suffix);
}

void log_warning(const Invocation& in, const char* prefix, PyObject* value) {
  emit(in, "warning"_name, prefix, value, "");
}

}  // namespace tsl::runvault
