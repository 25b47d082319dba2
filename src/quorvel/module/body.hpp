// What a function body sees while it runs: the module namespace, the
// statement now running, and the arguments bound by the calling rules.
//
// A body marks each statement with `at(line)` before running it; when a
// statement fails, the function object (for the module's own statements, the
// initialisation) adds a traceback entry at that line.  The lines of every
// function's statements stand together in module/source_lines.hpp, one
// namespace per function; a body file names its function's namespace as
// `line` and marks each statement with body.at(line::<statement>).
#pragma once

#include <span>
#include <string_view>

#include "capi/ref.hpp"

namespace quorvel {

// The bound arguments of a call, one borrowed reference per parameter, in
// parameter order (defaults already filled in).
using Args = std::span<PyObject* const>;

// Interned text constant, created once per process and never freed: the
// module exists once per process, so its constants live as long as it does.
PyObject* constant(std::string_view text);

// Calls the method `name` of `obj`, the name interned once.
template <typename... Args>
capi::Ref call_method(PyObject* obj, std::string_view name, Args... args) {
  capi::Ref method = capi::own(PyObject_GetAttr(obj, constant(name)));
  return capi::call(method.get(), args...);
}

class Body {
 public:
  explicit Body(PyObject* globals) noexcept : globals_(globals) {}

  void at(int line) noexcept { line_ = line; }
  int line() const noexcept { return line_; }

  PyObject* globals() const noexcept { return globals_; }

  // Looks `name` up in the module namespace, then in the builtins module,
  // at every use, so rebinding a module attribute takes effect at once.
  capi::Ref global(std::string_view name) const;

  // Binds `name` in the module namespace (the driver's values live there).
  void bind(std::string_view name, PyObject* value) const;

 private:
  PyObject* globals_;
  int line_ = 0;
};

using BodyFunction = capi::Ref (*)(Body&, Args);

// Looks up `name` in `globals`, then the builtins; NameError when absent.
capi::Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace quorvel
