// Reading the arguments of a METH_FASTCALL | METH_KEYWORDS function: each
// parameter by position or by name, with the interpreter's own wording for a
// call that does not fit.  The routines are called once per sample, and this
// skips the format-string parsing and the argument tuple and dictionary of
// the classic calling convention.
#pragma once

#include <array>
#include <cstddef>

#include "capi/ref.hpp"

namespace recon::binding {

// The arguments bound to `names`, in order; a parameter past the first
// `required` that was not given is left null for the caller to default.
template <std::size_t N>
std::array<PyObject*, N> bind_arguments(const char* function, const std::array<const char*, N>& names,
                                        std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  std::array<PyObject*, N> bound{};
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > static_cast<Py_ssize_t>(N)) {
    capi::raise_format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function,
                       static_cast<Py_ssize_t>(N), nargs + nkw);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t slot = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == N) {
      capi::raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    }
    if (bound[slot] != nullptr) {
      capi::raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[slot]);
    }
    bound[slot] = args[nargs + k];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (bound[i] == nullptr) {
      capi::raise_format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function, names[i],
                         static_cast<Py_ssize_t>(i + 1));
    }
  }
  return bound;
}

}  // namespace recon::binding
