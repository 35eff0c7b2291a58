// Lifecycle and state shared by both extension modules.
//
// What belongs to a module lives in its module state (PyModule_GetState),
// reached from its functions through their type (PyType_GetModuleByDef). What
// stays per process is only what is true of the process whichever module
// asks: that this module was already made and executed here, and in which
// interpreter; facts about the interpreter's own objects, kept checked by
// those objects alone (interned texts, class version tags). Each such static
// says so where it is defined.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "function.hpp"
#include "gate.hpp"
#include "namespace.hpp"
#include "ref.hpp"

namespace tsl {

// Runs the import steps of a module on its fresh namespace; throws on failure.
using ImportSteps = void (*)(PyObject* module);

struct ModuleLifecycle;

// The state of one module object. A module that keeps more derives from it.
struct ModuleState {
  explicit ModuleState(ModuleLifecycle& owner);
  virtual ~ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // GC support: what the state owns that can lead back to the module. A
  // state that owns more clears it too.
  int traverse(visitproc visit, void* arg) const;
  virtual void clear() noexcept;

  // Each gate and kept lookup by name, and whether it is open now: what the
  // test of the plain-paths switch reads. A state with gates of its own adds them.
  using GateStates = std::vector<std::pair<const char*, bool>>;
  virtual void list_gates(GateStates& into) const;

  ModuleLifecycle* lifecycle;
  PyTypeObject* function_type = nullptr;  // owned; its instances are the module's functions
  NamespaceWatch names;
  ContextMethodLookups context_methods;
};

using NewState = ModuleState* (*)(ModuleLifecycle& owner);

template <typename State>
ModuleState* new_state(ModuleLifecycle& owner) {
  return new State(owner);
}

// Per process: one of these per extension module, defined by the module as
// `per_process::lifecycle`. The module object is made once, in the first
// interpreter that loads it, and never executed twice; these facts hold for
// the whole process, whatever module object or interpreter asks.
struct ModuleLifecycle {
  const char* short_name;  // as in "Module 'runvault' has already been imported."
  ImportSteps steps;
  NewState make_state;
  PyModuleDef* definition = nullptr;             // set by module_definition
  PyDict_WatchCallback on_dict_event = nullptr;  // set by module_definition
  PyObject* instance = nullptr;                  // strong reference, kept for the life of the process
  bool executed = false;
  std::int64_t interpreter = -1;
  // A re-import hands `instance` back from the create step; the import system
  // then forgets its state block and gives it a fresh one just before the exec
  // step. The state waits here in between, where its functions still find it.
  ModuleState* detached_state = nullptr;
};

// The state of `module`, a module object made from `life`'s definition.
ModuleState& module_state(const ModuleLifecycle& life, PyObject* module);

// Helpers for import steps.
void bind(PyObject* globals, PyObject* name, const Ref& value);
// `from <module> import <names...>`, each bound under its own name.
void bind_imported(PyObject* globals, const char* module, std::initializer_list<PyObject*> names);
// Makes the module's function type, then one function per spec, in order.
void bind_functions(PyObject* module, const char* function_type_name, std::span<const FunctionSpec* const> specs);

// Slot functions for the PyModuleDef of a lifecycle.
PyObject* create_module(ModuleLifecycle& life, PyObject* spec);
int exec_module(ModuleLifecycle& life, PyObject* module);
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);
// The dict watcher callback of a lifecycle: a change to a dict its module
// watches starts a new generation of that module's watch.
void count_namespace_change(const ModuleLifecycle& life) noexcept;

// A dict of the gates of `module` (made from `life`'s definition) and whether
// each is open now; null with an exception on failure. Reached only through
// the symbol each module exports beside its PyInit_ function,
// tessaline_<module>_open_gates, which the tests call through ctypes: the
// module's namespace gains no name.
PyObject* open_gates(const ModuleLifecycle& life, PyObject* module);
// Beside it, each module's library exports tessaline_keep_plain_paths_only
// (declared below): a nonzero argument closes every gate of the library's
// module, zero lets them open again (keep_plain_paths_only, gate.hpp). The
// tests call it through ctypes on both libraries, so that one run tests both
// twins; each library keeps its own switch, as each reads
// TESSALINE_PLAIN_PATHS on its own.

// The module definition for multi-phase initialisation, one per lifecycle.
// The state block holds a pointer to the module's ModuleState: the state
// itself never moves, even when a re-import swaps the block.
template <ModuleLifecycle& life>
PyModuleDef* module_definition() {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(+[](PyObject* spec, PyModuleDef*) { return create_module(life, spec); })},
      {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* module) { return exec_module(life, module); })},
      // The create step itself refuses every interpreter but the first, with a
      // message that says so; the import system must let it get that far.
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
      {0, nullptr},
  };
  // m_doc stays null: the import system would reset __doc__ on every re-import.
  static PyModuleDef definition = {
      PyModuleDef_HEAD_INIT, life.short_name, nullptr,     sizeof(ModuleState*), nullptr, slots,
      traverse_module,       clear_module,    free_module,
  };
  life.definition = &definition;
  life.on_dict_event = +[](PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    count_namespace_change(life);
    return 0;
  };
  return &definition;
}

}  // namespace tsl

extern "C" Py_EXPORTED_SYMBOL void tessaline_keep_plain_paths_only(int on);
