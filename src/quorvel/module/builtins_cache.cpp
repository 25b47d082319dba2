#include "module/builtins_cache.hpp"

#include "module/body.hpp"

namespace quorvel::builtins {
namespace {

// Process-wide: the module has no per-interpreter state and is initialised
// at most once, so these references are kept for the life of the process.
PyObject* builtins_module = nullptr;
PyObject* range_object = nullptr;
PyObject* name_error_object = nullptr;
PyObject* zip_object = nullptr;
PyObject* print_object = nullptr;

PyObject* fetch(const char* name) {
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(builtins_module), constant(name));
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", constant(name));
    throw capi::PyErrorSet{};
  }
  Py_INCREF(found);
  return found;
}

}  // namespace

PyObject* module() noexcept { return builtins_module; }

void set_module(PyObject* m) {
  Py_XINCREF(m);
  Py_XSETREF(builtins_module, m);
}

void fetch_range_nameerror_zip() {
  range_object = fetch("range");
  name_error_object = fetch("NameError");
  zip_object = fetch("zip");
}

PyObject* range() noexcept { return range_object; }
PyObject* name_error() noexcept { return name_error_object; }
PyObject* zip() noexcept { return zip_object; }

PyObject* print() {
  if (print_object == nullptr) print_object = fetch("print");
  return print_object;
}

}  // namespace quorvel::builtins
