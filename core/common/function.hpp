// The native function type: a module-level function written in C++ that looks,
// binds, introspects and pickles like a Python function. Each function is
// described by a FunctionSpec: its parameter table drives the argument checks,
// the docstring's signature line and inspect.signature().
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "interp.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace tsl {

// The most parameters a native function may have: an invocation keeps its
// arguments in place, without allocating. define_function checks every table
// against it when it compiles.
inline constexpr std::size_t kMaxParams = 12;

// Where a function is defined, for its traceback entries. clang before 15
// cannot build libstdc++'s std::source_location; the compiler built-ins it
// rests on give the two parts used here, with the same call-site meaning.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};
#endif

enum class ParamKind : std::uint8_t { positional_or_keyword, keyword_only };

// What a parameter accepts on entry. The exact checks refuse subclasses.
enum class Accepts : std::uint8_t {
  anything,
  exactly_str,
  exactly_dict,
  exactly_list,
  exactly_str_or_none,
  exactly_dict_or_none,
  real_number,  // converted to a float by the interpreter's float conversion
};

struct Default {
  enum class Kind : std::uint8_t { required, none, text };
  Kind kind = Kind::required;
  const char* text = nullptr;
};
inline constexpr Default required{};
inline constexpr Default defaults_to_none{Default::Kind::none};
constexpr Default defaults_to(const char* text) { return {Default::Kind::text, text}; }

struct Param {
  const char* name;
  const char* annotation;
  Accepts accepts = Accepts::anything;
  ParamKind kind = ParamKind::positional_or_keyword;
  Default default_value = required;
};

// Where the parameter `name` stands in `params`. Evaluated only at compile
// time: a name the table lacks is no constant expression, so a misspelt
// parameter name stops the build here.
consteval std::size_t param_index(std::span<const Param> params, std::string_view name) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (std::string_view(params[i].name) == name) return i;
  }
  throw "no parameter of this name in the table";
}

// A parameter name as a template argument: `args.get<"status">()`.
struct ParamName {
  static constexpr std::size_t kCapacity = 48;
  char text[kCapacity] = {};
  consteval ParamName(const char* name) {
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
      if (i + 1 == kCapacity) throw "parameter name too long";
      text[i] = name[i];
    }
  }
};

class Invocation;
using Body = Ref (*)(Invocation& call);

// Made by define_function (below), which ties the parameter table to the body
// that reads it.

struct FunctionSpec {
  const char* name;
  const char* qualname;           // null: the same as name
  std::span<const Param> params;  // positional-or-keyword parameters first
  const char* returns;            // return annotation text
  const char* doc;                // docstring after the signature line; null: no docstring
  Body body;
  SourceLocation where = SourceLocation::current();
};

struct NativeFunction;
struct ModuleState;

// One call of a native function: its bound arguments and its module namespace.
class Invocation {
 public:
  explicit Invocation(NativeFunction* function) noexcept : function_(function) {}

  PyObject* globals() const noexcept;
  NativeFunction* function() const noexcept { return function_; }

  // Namespace of the module first, then builtins; NameError otherwise.
  Ref lookup(const Name& name) const;
  // The same lookup, giving an empty Ref instead of NameError.
  Ref find(const Name& name) const;
  // Module state is assigned as a module attribute.
  void assign(PyObject* name, PyObject* value) const;
  // The state of the function's module, found through the function's type.
  ModuleState& module_state() const;

 private:
  friend void bind_arguments(Invocation&, PyObject* const*, Py_ssize_t, PyObject*);
  template <const auto& Params>
  friend class Args;
  template <const auto& Params, auto body>
  friend struct BodyRunner;
  // Bodies read arguments by name, through Args.
  PyObject* arg(std::size_t i) const noexcept { return args_[i].get(); }
  NativeFunction* function_;
  std::array<Ref, kMaxParams> args_;
  mutable ModuleState* state_ = nullptr;  // found on first use
};

// Creates the function type of this extension module (named `type_name`),
// kept in the module's state and reachable for pickle as the class of the
// module function `anchor_function`; call from the exec step before
// make_function.
void ready_function_type(ModuleState& state, PyObject* module, const char* type_name, const char* anchor_function);

// A new native function of the module whose state is `state`, bound to
// `module_globals`, with `module_name` as its __module__.
Ref make_function(const FunctionSpec& spec, ModuleState& state, PyObject* module_globals, PyObject* module_name);

// Defined in arguments.cpp: the one argument checker.
void bind_arguments(Invocation& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// True when `object` is a native function made from `spec`.
bool is_function_of(PyObject* object, const FunctionSpec& spec) noexcept;

// Read access for the checker and the traceback.
PyObject* function_name(NativeFunction* f) noexcept;
const FunctionSpec& function_spec(NativeFunction* f) noexcept;
PyObject* function_defaults(NativeFunction* f) noexcept;
PyObject* function_kwdefaults(NativeFunction* f) noexcept;
PyObject* function_param_name(NativeFunction* f, std::size_t i) noexcept;

// The arguments of one call, read by parameter name. `Params` is the table of
// the function being called: only define_function's runner makes an Args,
// from the table it was given with the body, and a name that table lacks
// does not compile, so the table stays the one place that says which
// parameters there are and in what order.
template <const auto& Params>
class Args {
 public:
  const Invocation& invocation() const noexcept { return in_; }

  template <ParamName Name>
  PyObject* get() const noexcept {
    return in_.arg(index<Name>());
  }
  // The argument as a keyword of the same name, to pass it on.
  template <ParamName Name>
  Keyword keyword() const noexcept {
    return {function_param_name(in_.function(), index<Name>()), in_.arg(index<Name>())};
  }

 private:
  template <const auto& P, auto body>
  friend struct BodyRunner;
  explicit Args(const Invocation& in) noexcept : in_(in) {}

  template <ParamName Name>
  static consteval std::size_t index() {
    return param_index(Params, Name.text);
  }
  const Invocation& in_;
};

// The table of a function without parameters.
inline constexpr std::array<Param, 0> kNoParams{};

// A function body: reads the arguments of its own table.
template <const auto& Params>
using BodyOf = Ref (*)(const Args<Params>& args);

template <const auto& Params, auto body>
struct BodyRunner {
  static Ref run(Invocation& in) { return body(Args<Params>(in)); }
};

// The FunctionSpec of a function with the parameters `Params` and the body `body`,
// which reads them through Args<Params>: the table is named once, for both.
template <const auto& Params, BodyOf<Params> body>
constexpr FunctionSpec define_function(const char* name, const char* qualname, const char* returns, const char* doc,
                                       SourceLocation where = SourceLocation::current()) {
  static_assert(std::size(Params) <= kMaxParams, "more parameters than an invocation holds: raise kMaxParams");
  return {name, qualname, Params, returns, doc, &BodyRunner<Params, body>::run, where};
}

}  // namespace tsl
