// The one gate mechanism of the fast paths.
//
// A fast path is a native twin of something the interpreter would otherwise
// run: json.dumps, hashlib's sha256, pathlib's methods on a plain local path,
// the module's own functions calling each other. It may run only while all of
// that is still the standard object, and a caller must never be able to tell
// which twin ran. Every such question is one Gate: a verify function answers
// it once, recording what its answer rests on, and the answer is kept while
// none of that has changed:
//   - a class, by its version tag (setting or deleting an attribute of the
//     class or of a base gives it a new tag, see version_tag.hpp);
//   - a dict (a module namespace, a class dict, keyword defaults), through
//     the module's namespace watch: any change to any watched dict starts a
//     new generation (see namespace.hpp);
//   - a function, by its code and defaults, which can be replaced without
//     touching any dict.
// Each call then costs one generation compare plus one compare per class and
// function. Only an open gate is kept: while the answer is "no", every call
// verifies again, so a verify may stop at the first thing it finds wrong.
//
// The gates and the standard objects they compare with live in the module's
// state: nothing of it is shared between modules or outlives the module. What
// each gate asks lives in one file of the module (runvault/gates.hpp and
// gates.cpp, errwatch/gates.cpp), and the kept lookups of the `with`
// statement in the common state (interp.cpp): a fast path asks its gate
// there. Past an open gate, a few fast twins still leave a single call to
// the plain code when it brings what they do not handle (a value type, a
// name, a refused request): docs/internals.md lists each such per-call
// fallback with its question and reason; nothing else decides fast or plain.
// Adding a fast path is two edits, a member of `Gates` (whose clear() resets
// every member) and its question; by example, a deletion runs the lookup
// itself and removes what it found only while the namespace holds the
// module's own lookup:
//
//   // runvault/gates.hpp, in struct Gates:
//   Gate own_lookup;  // deletion's own scan: ...
//
//   // runvault/gates.cpp, the question the fast path asks:
//   bool own_lookup_in_namespace(const Invocation& in) {
//     return state_of(in).gates.own_lookup.open(watch_of(in), [&](Gate::Basis& basis) {
//       return holds_own_functions(basis, in, {{"_find_simulation_file"_name, &find_simulation_file}});
//     });
//   }
//
//   // runvault/removal.cpp, where the twins part:
//   if (own_lookup_in_namespace(in)) { /* the fast twin */ }
//   /* the plain path */
//
// The environment variable TESSALINE_PLAIN_PATHS=1 keeps every gate closed
// and keeps no lookup, in the ordinary build: the modules then run the plain
// path in every call, which is how a user rules the fast paths out. It is
// read once per process, when the first of the two modules is created
// (plain_paths_only below). The tests switch the same thing in a running
// process (keep_plain_paths_only), so that one run tests both twins.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "namespace.hpp"
#include "ref.hpp"
#include "version_tag.hpp"

namespace tsl {

// Reads TESSALINE_PLAIN_PATHS from os.environ, once per process: the create
// step of each module calls it, and only the first call reads. Per process,
// so that no gate can open before the answer is known and a program never
// mixes the two choices (only the tests switch it later, below); at import
// rather than at build time, so that the plain twins need no build of their
// own.
void read_plain_paths_switch();
// Whether that switch keeps every gate closed. An open gate asks it at every
// call (one load), so that switching it closes every gate at once.
bool plain_paths_only() noexcept;
// Switches it in a running process, for the tests: on, every later call of
// both twins takes the plain path (every gate and kept lookup reads as
// closed); off, every gate verifies again at its next call. Reached only
// through the symbol each module's library exports for it (module.hpp).
void keep_plain_paths_only(bool on) noexcept;

class Gate {
 public:
  // What an open gate rests on.
  class Basis {
   public:
    Basis() = default;
    explicit Basis(NamespaceWatch& watch) noexcept : watch_(&watch) {}
    // False when the class can carry no version tag: nothing can be kept.
    bool rest_on_class(PyTypeObject* type);
    // False when no dict watcher could be had: nothing can be kept.
    bool rest_on_dict(PyObject* dict);
    // `function` must be a Python function object.
    void rest_on_function(PyObject* function);

    bool unchanged() const noexcept;
    bool rests_on_dicts() const noexcept { return rests_on_dicts_; }

   private:
    struct PinnedClass {
      Ref type;
      unsigned int tag;
    };
    struct PinnedFunction {
      Ref function, code, defaults, kwdefaults;
    };
    NamespaceWatch* watch_ = nullptr;
    bool rests_on_dicts_ = false;
    std::vector<PinnedClass> classes_;
    std::vector<PinnedFunction> functions_;
  };

  // Whether the fast path may run: the kept answer while nothing it rests on
  // has changed, else what verify(basis) answers now. `verify` only reads (no
  // Python code runs in it); an exception it leaves means "no".
  template <typename Verify>
  bool open(NamespaceWatch& watch, Verify&& verify) {
    if (still_open(watch)) return true;
    close();
    if (plain_paths_only()) return false;
    Basis basis(watch);
    const bool answer = verify(basis);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (answer) keep_open(std::move(basis), watch);
    return answer;
  }

  // The two halves of open(), for a gate that guards a kept value.
  bool still_open(const NamespaceWatch& watch) const noexcept {
    return is_open() && (!basis_.rests_on_dicts() || generation_ == watch.generation()) && basis_.unchanged();
  }
  void keep_open(Basis&& basis, const NamespaceWatch& watch) noexcept {
    // Watching a dict starts no generation, and a verify changes none, so the
    // generation read now is the one the answer speaks for.
    basis_ = std::move(basis);
    generation_ = watch.generation();
    open_ = true;
  }

  // What the gate keeps counts only while the plain-paths switch is off.
  bool is_open() const noexcept { return open_ && !plain_paths_only(); }

  void close() noexcept {
    open_ = false;
    basis_ = Basis();
  }

 private:
  bool open_ = false;
  std::uint64_t generation_ = 0;
  Basis basis_;
};

// A lookup of one attribute on a class, kept by the same rule: what the
// class's method resolution order held, while the class keeps its version
// tag (the invariant the interpreter's own attribute cache rests on).
class KeptLookup {
 public:
  // `find(type)` looks the attribute up (an empty Ref: not there).
  template <typename Find>
  Ref find(NamespaceWatch& watch, PyTypeObject* type, Find&& find_on) {
    if (type_.get() == reinterpret_cast<PyObject*>(type) && gate_.still_open(watch)) return found_;
    gate_.close();
    Ref found = find_on(type);
    if (plain_paths_only()) return found;
    Gate::Basis basis(watch);
    if (basis.rest_on_class(type)) {
      type_ = Ref::own(reinterpret_cast<PyObject*>(type));
      found_ = found;
      gate_.keep_open(std::move(basis), watch);
    }
    return found;
  }
  bool is_kept() const noexcept { return gate_.is_open(); }
  void clear() noexcept {
    gate_.close();
    type_ = found_ = nullptr;
  }

 private:
  Gate gate_;
  Ref type_;
  Ref found_;
};

// A gate whose question is about one class at a time (the last one asked
// about, such as a root's file system class): kept while that class keeps its
// version tag and everything else its verify rested on.
class ClassGate {
 public:
  template <typename Verify>
  bool open(NamespaceWatch& watch, PyTypeObject* type, Verify&& verify) {
    if (type_.get() == reinterpret_cast<PyObject*>(type) && gate_.still_open(watch)) return true;
    gate_.close();
    type_ = nullptr;
    const bool answer =
        gate_.open(watch, [&](Gate::Basis& basis) { return basis.rest_on_class(type) && verify(basis); });
    if (answer) type_ = Ref::own(reinterpret_cast<PyObject*>(type));
    return answer;
  }
  bool is_open() const noexcept { return gate_.is_open(); }

 private:
  Gate gate_;
  Ref type_;
};

// The kept lookups of the `with` statement's two methods, per module.
struct ContextMethodLookups {
  KeptLookup enter, exit;
};

}  // namespace tsl
