// Interned names: `"json"_name` is an interned str made on first use and kept
// for the life of the process (3.12 makes interned strings immortal). Keyword
// and attribute names compared by pointer come from here, and so do the
// constant texts of hot paths, which then cost no allocation per use.
//
// Each literal also owns a lookup slot: namespace lookups by that name
// remember where they found their value until the namespace changes (see
// namespace.hpp).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "error.hpp"

namespace tsl {

template <std::size_t N>
struct FixedString {
  char text[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

inline PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw_python_error();
  return s;
}

// The last value a namespace lookup found for a name: valid while the
// namespace has not changed since (the generation still matches).
struct LookupSlot {
  std::uint64_t generation = 0;
  PyObject* globals = nullptr;
  PyObject* value = nullptr;  // borrowed from the namespace
};

class Name {
 public:
  Name(PyObject* text, LookupSlot* slot) noexcept : text_(text), slot_(slot) {}
  operator PyObject*() const noexcept { return text_; }
  PyObject* text() const noexcept { return text_; }
  LookupSlot* slot() const noexcept { return slot_; }

 private:
  PyObject* text_;
  LookupSlot* slot_;
};

template <FixedString S>
Name interned() {
  static PyObject* const text = intern(S.text);
  static LookupSlot slot;
  return {text, &slot};
}

inline namespace literals {
template <FixedString S>
Name operator""_name() {
  return interned<S>();
}
}  // namespace literals

}  // namespace tsl
