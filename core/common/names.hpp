// Interned names: `"json"_name` is an interned str made on first use and kept
// for the life of the process. Keyword and attribute names compared by pointer
// come from here, and so do the constant texts of hot paths, which then cost
// no allocation per use.
//
// What is per process and what is per module:
// - The text objects are per process on purpose: interned strings are shared
//   by the whole interpreter and immortal in 3.12 and 3.13, and a module may
//   live in only one interpreter per process (see module.cpp), so every
//   module that asks for "json" would get this very object anyway.
// - Each literal also gets a number, the same for every module. The lookup
//   slots that remember where a namespace lookup by that name found its value
//   belong to the namespace looked in, so they live in the state of the module
//   that owns it (NamespaceWatch in namespace.hpp), indexed by that number. A
//   lookup costs what it cost with one static slot per literal: an index into
//   the module's slots and one compare of generations.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>

#include "error.hpp"

namespace tsl {

template <std::size_t N>
struct FixedString {
  char text[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

inline Ref intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

class Name {
 public:
  Name(PyObject* text, std::size_t index) noexcept : text_(text), index_(index) {}
  operator PyObject*() const noexcept { return text_; }
  PyObject* text() const noexcept { return text_; }
  // Where this name's lookup slot sits among a module's slots.
  std::size_t index() const noexcept { return index_; }

 private:
  PyObject* text_;
  std::size_t index_;
};

namespace per_process {
// Literals are numbered in the order of their first use. The numbers only
// tell literals apart, so one count serves every module of the process.
inline std::size_t next_name_index() noexcept {
  static std::size_t next = 0;
  return next++;
}
}  // namespace per_process

template <FixedString S>
Name interned() {
  // Per process: see the top of this file.
  static const Name name{intern(S.text).release(), per_process::next_name_index()};
  return name;
}

inline namespace literals {
template <FixedString S>
Name operator""_name() {
  return interned<S>();
}
}  // namespace literals

}  // namespace tsl
