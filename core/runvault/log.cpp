#include "log.hpp"

#include "common/interp.hpp"
#include "common/names.hpp"

namespace tsl::runvault {

namespace {

void emit(const Invocation& in, PyObject* level, const char* prefix, PyObject* value, const char* suffix) {
  Ref log = in.lookup("log"_name);
  Ref logger = call(log.get());
  Ref text = concat({new_str(prefix).get(), format_plain(value).get(), new_str(suffix).get()});
  call_method(logger.get(), level, {text.get()});
}

}  // namespace

void log_debug(const Invocation& in, const char* prefix, PyObject* value, const char* suffix) {
  emit(in, "debug"_name, prefix, value, suffix);
}

void log_warning(const Invocation& in, const char* prefix, PyObject* value) {
  emit(in, "warning"_name, prefix, value, "");
}

}  // namespace tsl::runvault
