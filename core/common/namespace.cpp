#include "namespace.hpp"

#include <cstdint>

#include "error.hpp"

namespace tsl {

namespace {

PyObject* watched_globals = nullptr;
std::uint64_t generation = 1;
// One watcher for every dict we watch: an interpreter has only a few.
int watcher = -1;

int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++generation;
  return 0;
}

}  // namespace

bool watch_dict(PyObject* dict) {
  if (watcher < 0) watcher = PyDict_AddWatcher(on_namespace_event);
  if (watcher >= 0 && PyDict_Watch(watcher, dict) == 0) return true;
  PyErr_Clear();
  return false;
}

std::uint64_t watched_generation() noexcept { return generation; }

void watch_namespace(PyObject* globals) {
  if (watched_globals != nullptr) return;
  // Without a free watcher every lookup simply goes to the dict.
  if (watch_dict(globals)) watched_globals = globals;
}

Ref find_name(PyObject* globals, PyObject* name) {
  if (PyObject* value = PyDict_GetItemWithError(globals, name)) return Ref::own(value);
  if (PyErr_Occurred()) throw_python_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    if (PyObject* value = PyDict_GetItemWithError(builtins, name)) return Ref::own(value);
    if (PyErr_Occurred()) throw_python_error();
  }
  return {};
}

Ref find_name(PyObject* globals, const Name& name) {
  LookupSlot& slot = *name.slot();
  if (slot.generation == generation && slot.globals == globals) return Ref::own(slot.value);
  PyObject* value = PyDict_GetItemWithError(globals, name.text());
  if (value == nullptr) return find_name(globals, name.text());  // builtins, or an error
  if (globals == watched_globals) slot = {generation, globals, value};
  return Ref::own(value);
}

Ref lookup_name(PyObject* globals, PyObject* name) {
  if (Ref value = find_name(globals, name)) return value;
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

Ref lookup_name(PyObject* globals, const Name& name) {
  if (Ref value = find_name(globals, name)) return value;
  raise(PyExc_NameError, "name '%U' is not defined", name.text());
}

void assign_name(PyObject* globals, PyObject* name, PyObject* value) {
  check_status(PyDict_SetItem(globals, name, value));
}

}  // namespace tsl
