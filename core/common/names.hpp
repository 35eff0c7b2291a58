// Interned names: `"json"_name` is an interned str made on first use and kept
// for the life of the process (3.12 makes interned strings immortal). Keyword
// and attribute names compared by pointer come from here, and so do the
// constant texts of hot paths, which then cost no allocation per use.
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

inline PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw_python_error();
  return s;
}

template <FixedString S>
PyObject* interned() {
  static PyObject* const name = intern(S.text);
  return name;
}

inline namespace literals {
template <FixedString S>
PyObject* operator""_name() {
  return interned<S>();
}
}  // namespace literals

}  // namespace tsl
