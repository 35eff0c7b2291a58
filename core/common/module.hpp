// Lifecycle shared by both extension modules: one module object per process,
// created once in the first interpreter that loads it and never re-executed.
#pragma once

#include <Python.h>

#include <cstdint>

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

// Slot functions for a PyModuleDef of m_size 0 without traverse/clear/free.
PyObject* create_module(ModuleLifecycle& life, PyObject* spec) noexcept;
int exec_module(ModuleLifecycle& life, PyObject* module) noexcept;

}  // namespace tsl
