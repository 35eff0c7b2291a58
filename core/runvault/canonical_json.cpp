#include "canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/ref.hpp"

namespace tsl::runvault {

namespace {

// Far below the interpreter's recursion limit; deeper values go to json.dumps,
// which then raises or not exactly as it always does.
constexpr int kMaxDepth = 200;

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, Py_UCS4 unit) {
  out += "\\u";
  out += kHexDigits[(unit >> 12) & 0xf];
  out += kHexDigits[(unit >> 8) & 0xf];
  out += kHexDigits[(unit >> 4) & 0xf];
  out += kHexDigits[unit & 0xf];
}

// ensure_ascii: printable ASCII but '"' and '\\' stands as is; the rest is
// escaped, beyond the basic plane as a surrogate pair.
bool stands_as_is(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

void append_escaped_char(std::string& out, Py_UCS4 c) {
  if (stands_as_is(c)) {
    out += static_cast<char>(c);
    return;
  }
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c >= 0x10000) {
    append_unicode_escape(out, 0xD800 + ((c - 0x10000) >> 10));
    append_unicode_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    return;
  }
  append_unicode_escape(out, c);
}

void append_string(std::string& out, PyObject* text) {
  out += '"';
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    // Runs of characters that need no escape are copied whole.
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
      if (stands_as_is(chars[i])) continue;
      out.append(reinterpret_cast<const char*>(chars + run), static_cast<std::size_t>(i - run));
      append_escaped_char(out, chars[i]);
      run = i + 1;
    }
    out.append(reinterpret_cast<const char*>(chars + run), static_cast<std::size_t>(length - run));
    out += '"';
    return;
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < length; ++i) append_escaped_char(out, PyUnicode_READ(kind, data, i));
  out += '"';
}

// float.__repr__ as the interpreter writes it, and json.dumps with it.
bool append_interpreter_float_repr(std::string& out, double value) {
  const std::unique_ptr<char, decltype(&PyMem_Free)> text(
      PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), &PyMem_Free);
  if (!text) return false;
  out += text.get();
  return true;
}

// Whether std::to_chars(double) is there is the build's finding
// (CMakeLists.txt builds a call to it): libc++ has the function without
// defining __cpp_lib_to_chars, which also promises from_chars for floats.
// Built without that finding, the feature macro decides.
#if !defined(TSL_HAVE_DOUBLE_TO_CHARS)
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define TSL_HAVE_DOUBLE_TO_CHARS 1
#else
#define TSL_HAVE_DOUBLE_TO_CHARS 0
#endif
#endif

#if TSL_HAVE_DOUBLE_TO_CHARS

// The same text from the shortest round-trip digits of std::to_chars, laid
// out as float.__repr__ lays them out: plain notation for decimal exponents
// from -4 to 16, scientific otherwise ("1e+16", "2.5e-07"). Kept for speed:
// with 50 floats in the settings, _compute_simulation_id took 2.5 to 4 times
// as long through the interpreter's conversion.
bool append_float_repr(std::string& out, double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return append_interpreter_float_repr(out, value);
  // buffer holds [-]d[.ddd]e(+|-)xx
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, static_cast<std::size_t>(count));
    } else if (point < count) {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<std::size_t>(count - point));
    } else {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    }
    return true;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  // At least two exponent digits, as float.__repr__ writes them.
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  char exponent_digits[12];
  const auto exponent_end = std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, magnitude).ptr;
  out.append(exponent_digits, static_cast<std::size_t>(exponent_end - exponent_digits));
  return true;
}

#else

bool append_float_repr(std::string& out, double value) { return append_interpreter_float_repr(out, value); }

#endif

bool append_float(std::string& out, PyObject* number) {
  const double value = PyFloat_AS_DOUBLE(number);
  // json.dumps's own texts where float.__repr__ writes nan and inf.
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return true;
  }
  return append_float_repr(out, value);
}

bool append_int(std::string& out, PyObject* number) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(end - digits));
    return error == std::errc();
  }
  PyErr_Clear();
  Ref text = Ref::steal(PyObject_Repr(number));  // may refuse very long integers
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  out.append(utf8, static_cast<std::size_t>(size));
  return true;
}

// Code point order, as str comparison gives; one-byte strings compare as bytes.
bool key_less(PyObject* a, PyObject* b) {
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    const Py_ssize_t length_a = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t length_b = PyUnicode_GET_LENGTH(b);
    const int order =
        std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(length_a, length_b)));
    return order < 0 || (order == 0 && length_a < length_b);
  }
  return PyUnicode_Compare(a, b) < 0;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool write(PyObject* value) {
    if (value == Py_None) return out_ += "null", true;
    if (value == Py_True) return out_ += "true", true;
    if (value == Py_False) return out_ += "false", true;
    if (PyUnicode_CheckExact(value)) return append_string(out_, value), true;
    if (PyLong_CheckExact(value)) return append_int(out_, value);
    if (PyFloat_CheckExact(value)) return append_float(out_, value);
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return nested(value, &Writer::write_array);
    if (PyDict_CheckExact(value)) return nested(value, &Writer::write_object);
    return false;
  }

 private:
  // Containers on the path from the root: meeting one again is a cycle.
  bool nested(PyObject* container, bool (Writer::*write_container)(PyObject*)) {
    if (open_.size() >= kMaxDepth || std::find(open_.begin(), open_.end(), container) != open_.end()) return false;
    open_.push_back(container);
    const bool written = (this->*write_container)(container);
    open_.pop_back();
    return written;
  }

  // Items are read through borrowed references: nothing below runs Python
  // code that could change the container while it is written.
  bool write_array(PyObject* sequence) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    out_ += '[';
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i != 0) out_ += ", ";
      if (!write(items[i])) return false;
    }
    out_ += ']';
    return true;
  }

  bool write_object(PyObject* dict) {
    std::vector<std::pair<PyObject*, PyObject*>> members;
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(dict, &position, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return false;
      members.emplace_back(key, item);
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
    out_ += '{';
    bool first = true;
    for (const auto& [member_key, member_value] : members) {
      if (!first) out_ += ", ";
      first = false;
      append_string(out_, member_key);
      out_ += ": ";
      if (!write(member_value)) return false;
    }
    out_ += '}';
    return true;
  }

  std::string& out_;
  std::vector<PyObject*> open_;
};

}  // namespace

bool write_canonical_json(PyObject* value, std::string& out) {
  if (Writer(out).write(value)) return true;
  PyErr_Clear();
  return false;
}

}  // namespace tsl::runvault
