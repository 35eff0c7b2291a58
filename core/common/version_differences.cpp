#include "version_differences.hpp"

#include <cstring>

#include "error.hpp"

namespace tsl {

namespace {

constexpr unsigned long kPython313 = 0x030D0000;
constexpr unsigned long kPython314 = 0x030E0000;

VersionDifferences differences_of(unsigned long version) {
  return {
      .path_tests_answer_every_os_error = version >= kPython314,
      .iterdir_event = version >= kPython313 ? "os.scandir" : "os.listdir",
      .glob_scans_with_separator = version >= kPython314,
      .with_looks_up_exit_first = version >= kPython314,
  };
}

}  // namespace

const VersionDifferences& version_differences() {
  // Per process: see the top of the header.
  static const VersionDifferences running = differences_of(Py_Version);
  return running;
}

void warn_on_version_mismatch(const char* short_name) {
  const int built_minor = (PY_VERSION_HEX >> 16) & 0xFF;
  const int running_major = (Py_Version >> 24) & 0xFF;
  const int running_minor = (Py_Version >> 16) & 0xFF;
  if (running_major == PY_MAJOR_VERSION && running_minor == built_minor) return;
  // A fixed format and its fragment, kept apart as in arguments.cpp.
  check_status(PyErr_WarnFormat(
      PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
      PY_MAJOR_VERSION, built_minor, short_name, "does not match", running_major, running_minor));
}

void raise_not_a_context_manager(PyObject* manager, const char* missing) {
  if (version_differences().with_looks_up_exit_first) {
    // 3.14 names the type by its fully qualified name (%T), uncut, and the
    // method it missed.
    raise(PyExc_TypeError, "'%T' object does not support the context manager protocol (missed %s method)", manager,
          missing);
  }
  // Up to 3.13: the type's tp_name, and only a missing __exit__ is named.
  if (std::strcmp(missing, "__exit__") == 0) {
    raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
          Py_TYPE(manager)->tp_name);
  }
  raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", Py_TYPE(manager)->tp_name);
}

}  // namespace tsl
