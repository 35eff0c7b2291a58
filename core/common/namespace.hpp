// Name lookup at the moment of use: module namespace, then builtins.
//
// A module's namespace is watched (PyDict_Watch): every change to it, from
// anywhere, starts a new generation of that module's watch. A lookup by a
// literal name reuses the value it found last only while no change has
// happened since, so a rebound module attribute is seen by the very next
// lookup, as without the slot.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "names.hpp"
#include "ref.hpp"

namespace tsl {

// The last value a namespace lookup found for one name: valid while the
// namespace has not changed since (the generation still matches).
struct LookupSlot {
  std::uint64_t generation = 0;  // 0: never filled
  PyObject* value = nullptr;     // borrowed from the namespace
};

// One module's dict watcher, the generation it counts, the namespace whose
// lookups are kept and the slots that keep them. Part of the module's state.
class NamespaceWatch {
 public:
  // `on_change` is the module's own callback: it finds this watch through the
  // module and calls count_change (a dict watcher callback gets no context).
  explicit NamespaceWatch(PyDict_WatchCallback on_change) noexcept : on_change_(on_change) {}
  ~NamespaceWatch();
  NamespaceWatch(const NamespaceWatch&) = delete;
  NamespaceWatch& operator=(const NamespaceWatch&) = delete;

  // Starts watching the module's namespace; lookups in other dicts are never kept.
  void watch_namespace(PyObject* globals);
  // Watches any other dict (a module's namespace, a class dict) with the same
  // watcher, so its changes start new generations too; lookups in it are
  // still never kept. False when no watcher could be had: then no change is seen.
  bool watch_dict(PyObject* dict);
  // Equal values, read at two moments, mean that no watched dict changed between them.
  std::uint64_t generation() const noexcept { return generation_; }
  void count_change() noexcept { ++generation_; }

  // The namespace's value for `name`, from its slot while that is still valid.
  PyObject* find_in_namespace(PyObject* globals, const Name& name);

 private:
  PyDict_WatchCallback on_change_;
  int watcher_ = -1;
  std::uint64_t generation_ = 1;
  PyObject* globals_ = nullptr;  // borrowed: the module's own namespace
  std::vector<LookupSlot> slots_;
};

Ref lookup_name(PyObject* globals, PyObject* name);
Ref lookup_name(NamespaceWatch& watch, PyObject* globals, const Name& name);
// The same lookup, giving an empty Ref instead of NameError.
Ref find_name(PyObject* globals, PyObject* name);
Ref find_name(NamespaceWatch& watch, PyObject* globals, const Name& name);
void assign_name(PyObject* globals, PyObject* name, PyObject* value);

}  // namespace tsl
