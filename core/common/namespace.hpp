// Name lookup at the moment of use: module namespace, then builtins.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tsl {

Ref lookup_name(PyObject* globals, PyObject* name);
// The same lookup, giving an empty Ref instead of NameError.
Ref find_name(PyObject* globals, PyObject* name);
void assign_name(PyObject* globals, PyObject* name, PyObject* value);

}  // namespace tsl
