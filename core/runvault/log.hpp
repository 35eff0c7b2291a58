// Messages through the host logger: `log()` is asked for a logger anew for
// every message, which gets one text: a fixed prefix and a value's str form.
#pragma once

#include <Python.h>

#include "common/function.hpp"
#include "common/ref.hpp"

namespace tsl::runvault {

// str(value), less a URL's userinfo: what messages show of a path.
Ref text_without_userinfo(PyObject* value);

void log_debug(const Invocation& in, const char* prefix, PyObject* value, const char* suffix = "");
void log_warning(const Invocation& in, const char* prefix, PyObject* value);

}  // namespace tsl::runvault
