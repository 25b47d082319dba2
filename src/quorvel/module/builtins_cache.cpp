#include "quorvel/module/builtins_cache.hpp"

#include "quorvel/module/body.hpp"

namespace quorvel::builtins {
namespace {

// Process-wide: the module has no per-interpreter state and is initialised
// at most once, so these references are kept for the life of the process.
// The holder is never destroyed, since releasing them at exit would run
// after the interpreter is gone.
struct Kept {
  capi::Ref builtins_module, range, name_error, zip, print;
};

Kept& kept() {
  static Kept* const held = new Kept;
  return *held;
}

capi::Ref fetch(const char* name) {
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(kept().builtins_module.get()), constant(name));
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", constant(name));
    throw capi::PyErrorSet{};
  }
  return capi::Ref::borrow(found);
}

}  // namespace

PyObject* module() noexcept { return kept().builtins_module.get(); }

void set_module(PyObject* m) { kept().builtins_module = capi::Ref::borrow(m); }

void fetch_range_nameerror_zip() {
  kept().range = fetch("range");
  kept().name_error = fetch("NameError");
  kept().zip = fetch("zip");
}

PyObject* range() noexcept { return kept().range.get(); }
PyObject* name_error() noexcept { return kept().name_error.get(); }
PyObject* zip() noexcept { return kept().zip.get(); }

PyObject* print() {
  if (!kept().print) kept().print = fetch("print");
  return kept().print.get();
}

}  // namespace quorvel::builtins
