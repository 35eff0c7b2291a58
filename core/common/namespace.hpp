// Name lookup at the moment of use: module namespace, then builtins.
//
// A module's namespace is watched (PyDict_Watch): every change to it, from
// anywhere, starts a new generation. A lookup by a literal name reuses the
// value it found last only while no change has happened since, so a rebound
// module attribute is seen by the very next lookup, as without the slot.
#pragma once

#include <Python.h>

#include <cstdint>

#include "names.hpp"
#include "ref.hpp"

namespace tsl {

// Starts watching a module namespace; lookups in other dicts are never kept.
void watch_namespace(PyObject* globals);

// Watches any other dict (a module's namespace, a class dict) with the same
// watcher, so its changes start new generations too; lookups in it are still
// never kept. False when no watcher could be had: then no change is seen.
bool watch_dict(PyObject* dict);
// Equal values, read at two moments, mean that no watched dict changed between them.
std::uint64_t watched_generation() noexcept;

Ref lookup_name(PyObject* globals, PyObject* name);
Ref lookup_name(PyObject* globals, const Name& name);
// The same lookup, giving an empty Ref instead of NameError.
Ref find_name(PyObject* globals, PyObject* name);
Ref find_name(PyObject* globals, const Name& name);
void assign_name(PyObject* globals, PyObject* name, PyObject* value);

}  // namespace tsl
