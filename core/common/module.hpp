// Lifecycle shared by both extension modules: one module object per process,
// created once in the first interpreter that loads it and never re-executed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>

#include "function.hpp"
#include "ref.hpp"

namespace tsl {

// Runs the import steps of a module on its fresh namespace; throws on failure.
using ImportSteps = void (*)(PyObject* module);

struct ModuleLifecycle {
  const char* short_name;  // as in "Module 'runvault' has already been imported."
  ImportSteps steps;
  PyObject* instance = nullptr;  // strong reference, kept for the life of the process
  bool executed = false;
  std::int64_t interpreter = -1;
};

// Helpers for import steps.
void bind(PyObject* globals, PyObject* name, const Ref& value);
// `from <module> import <names...>`, each bound under its own name.
void bind_imported(PyObject* globals, const char* module, std::initializer_list<PyObject*> names);
// Makes the module's function type, then one function per spec, in order.
void bind_functions(PyObject* module, const char* function_type_name, std::span<const FunctionSpec* const> specs);

// Slot functions for a PyModuleDef of m_size 0 without traverse/clear/free.
PyObject* create_module(ModuleLifecycle& life, PyObject* spec) noexcept;
int exec_module(ModuleLifecycle& life, PyObject* module) noexcept;

// The module definition for multi-phase initialisation, one per lifecycle.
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
      PyModuleDef_HEAD_INIT, life.short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
  };
  return &definition;
}

}  // namespace tsl
