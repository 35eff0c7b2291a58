/*
 * Caches global-name lookups for a module. NamespaceWatch registers one dict watcher, watches the
 * module's globals, and keeps a slot per name index stamped with a generation. A watched change
 * starts a new generation, which makes every slot stale at once. find_name searches globals, then
 * builtins, with or without the watch, and lookup_name adds the NameError.
 */
#include "namespace.hpp"

#include <cstdint>

#include "error.hpp"

namespace tsl {

NamespaceWatch::~NamespaceWatch() {
  // The watcher is cleared only if one was added. A failure is cleared rather than thrown, since
  // this runs in a destructor.
  if (watcher_ >= 0 && may_call_interpreter() && PyDict_ClearWatcher(watcher_) < 0) PyErr_Clear();
}

bool NamespaceWatch::watch_dict(PyObject* dict) {
  // One watcher for every dict the module watches: an interpreter has only a few.
  if (watcher_ < 0) watcher_ = PyDict_AddWatcher(on_change_);
  // A failed add or watch leaves an error set; it is cleared and false is returned, so lookups
  // fall back to the dict.
  if (watcher_ >= 0 && PyDict_Watch(watcher_, dict) == 0) return true;
  PyErr_Clear();
  return false;
}

void NamespaceWatch::watch_namespace(PyObject* globals) {
  // Only the first namespace is watched; a later call, even with another dict, changes nothing.
  if (globals_ != nullptr) return;
  // Without a free watcher every lookup simply goes to the dict.
  if (watch_dict(globals)) globals_ = globals;
}

// A slot answers only for the watched dict and the current generation. Otherwise the dict is read,
// and a found value is stored at the name's index, with slots_ growing to fit. A missing name is
// never stored, so it goes to the dict every time. The result is borrowed.
PyObject* NamespaceWatch::find_in_namespace(PyObject* globals, const Name& name) {
  const bool kept = globals == globals_;
  if (kept && name.index() < slots_.size()) {
    const LookupSlot& slot = slots_[name.index()];
    if (slot.generation == generation_) return slot.value;
  }
  PyObject* value = PyDict_GetItemWithError(globals, name.text());
  if (value == nullptr || !kept) return value;
  if (name.index() >= slots_.size()) slots_.resize(name.index() + 1);
  slots_[name.index()] = {generation_, value};
  return value;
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

Ref find_name(NamespaceWatch& watch, PyObject* globals, const Name& name) {
  if (PyObject* value = watch.find_in_namespace(globals, name)) return Ref::own(value);
  return find_name(globals, name.text());  // builtins, or an error
}

Ref lookup_name(PyObject* globals, PyObject* name) {
  if (Ref value = find_name(globals, name)) return value;
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

Ref lookup_name(NamespaceWatch& watch, PyObject* globals, const Name& name) {
  if (Ref value = find_name(watch, globals, name)) return value;
  raise(PyExc_NameError, "name '%U' is not defined", name.text());
}

void assign_name(PyObject* globals, PyObject* name, PyObject* value) {
  check_status(PyDict_SetItem(globals, name, value));
}

}  // namespace tsl
