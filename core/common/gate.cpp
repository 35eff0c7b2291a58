/*
 * Implements the per-process plain-paths switch and the record of what an open gate rests on.
 * read_plain_paths_switch parses the environment variable once into a file-level flag, which
 * plain_paths_only reads at every gate check and keep_plain_paths_only overwrites for the tests.
 * Basis pins classes by version tag and functions by code and defaults, holding a reference to
 * each, while dicts are only handed to the namespace watch. unchanged compares the pinned values
 * with the live objects.
 */
#include "gate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "error.hpp"
#include "interp.hpp"
#include "names.hpp"

namespace tsl {

namespace {

// Per process: see read_plain_paths_switch in the header.
bool plain_paths_read = false;
bool plain_paths = false;

// The values that switch it on, as tests/conftest.py and pyproject.toml's
// build switches read theirs: "1", "true", "yes", "on", "y", in any case,
// around any blanks.
bool switched_on(std::string_view value) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!value.empty() && blank(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && blank(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // For example " Yes\n" trims to "Yes" and lowers to "yes", which matches.
  std::string lowered(value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kOn = {"1", "true", "yes", "on", "y"};
  return std::find(kOn.begin(), kOn.end(), lowered) != kOn.end();
}

}  // namespace

void read_plain_paths_switch() {
  if (plain_paths_read) return;
  Ref os = import_module("os"_name);
  Ref environ = getattr(os.get(), "environ"_name);
  Ref value = call_method(environ.get(), "get"_name, {"TESSALINE_PLAIN_PATHS"_name});
  // os.environ.get gives None when the variable is unset, so the flag then keeps its value.
  if (PyUnicode_Check(value.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (text == nullptr) throw_python_error();
    plain_paths = switched_on(std::string_view(text, static_cast<std::size_t>(size)));
  }
  // Set even when the variable is absent, so that a module created later does not import os again.
  plain_paths_read = true;
}

bool plain_paths_only() noexcept { return plain_paths; }

void keep_plain_paths_only(bool on) noexcept {
  plain_paths = on;
  plain_paths_read = true;  // a module created later keeps this choice
}

bool Gate::Basis::rest_on_class(PyTypeObject* type) {
  // A class without a tag could not be compared later, so the whole basis is refused.
  if (!assign_version_tag(type)) return false;
  classes_.push_back({Ref::own(reinterpret_cast<PyObject*>(type)), type->tp_version_tag});
  return true;
}

bool Gate::Basis::rest_on_dict(PyObject* dict) {
  if (watch_ == nullptr || !watch_->watch_dict(dict)) return false;
  rests_on_dicts_ = true;
  return true;
}

void Gate::Basis::rest_on_function(PyObject* function) {
  // Holding the code and default objects keeps them alive, so the pointer compares in unchanged
  // cannot match a freed object whose address was reused.
  functions_.push_back({Ref::own(function), Ref::own(PyFunction_GET_CODE(function)),
                        Ref::own(PyFunction_GET_DEFAULTS(function)), Ref::own(PyFunction_GET_KW_DEFAULTS(function))});
}

bool Gate::Basis::unchanged() const noexcept {
  for (const PinnedClass& pinned : classes_) {
    auto* type = reinterpret_cast<PyTypeObject*>(pinned.type.get());
    // Dicts are not checked here: still_open compares the watch generation before calling this.
    if (!has_version_tag(type) || type->tp_version_tag != pinned.tag) return false;
  }
  for (const PinnedFunction& pinned : functions_) {
    PyObject* f = pinned.function.get();
    if (PyFunction_GET_CODE(f) != pinned.code.get() || PyFunction_GET_DEFAULTS(f) != pinned.defaults.get() ||
        PyFunction_GET_KW_DEFAULTS(f) != pinned.kwdefaults.get()) {
      return false;
    }
  }
  return true;
}

}  // namespace tsl
