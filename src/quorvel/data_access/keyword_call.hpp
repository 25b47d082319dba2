// Calls with keyword arguments in a fixed order.
//
// The database and HTTP clients receive their keywords in the order written
// here (the connection request lists them host, user, password, database,
// charset), so the keywords travel as a vectorcall name tuple, which keeps
// that order, rather than through a dictionary built key by key.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quorvel/module/body.hpp"

namespace quorvel::data_access {

template <std::size_t K>
struct Keywords {
  std::array<std::string_view, K> names;
  std::array<PyObject*, K> values;  // borrowed
};

// Calls `callable` with the positional arguments `positional` (borrowed)
// followed by the keyword arguments `keywords`.
template <std::size_t P, std::size_t K>
capi::Ref call_with_keywords(PyObject* callable, const std::array<PyObject*, P>& positional,
                             const Keywords<K>& keywords) {
  capi::Ref names = capi::own(PyTuple_New(static_cast<Py_ssize_t>(K)));
  for (std::size_t k = 0; k < K; ++k)
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(k), Py_NewRef(constant(keywords.names[k])));
  // One spare slot in front lets the callee prepend a bound `self` in place.
  std::array<PyObject*, 1 + P + K> argv{};
  for (std::size_t p = 0; p < P; ++p) argv[1 + p] = positional[p];
  for (std::size_t k = 0; k < K; ++k) argv[1 + P + k] = keywords.values[k];
  return capi::own(
      PyObject_Vectorcall(callable, argv.data() + 1, P | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

}  // namespace quorvel::data_access
