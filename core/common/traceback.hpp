// Traceback entries for exceptions leaving native functions, so a report
// shows which of our functions the error passed through.
#pragma once

#include <Python.h>

namespace tsl {

struct FunctionSpec;

// Adds an entry "<module>.<qualname>" at the function's C++ source line to
// the pending exception's traceback. Keeps the pending exception if that fails.
void add_traceback_entry(const FunctionSpec& spec, PyObject* module, PyObject* qualname, PyObject* globals);

}  // namespace tsl
