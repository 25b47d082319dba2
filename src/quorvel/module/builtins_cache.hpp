// The builtins that the module fetches once and keeps, rather than looking
// them up at each use like every other name.
#pragma once

#include "capi/ref.hpp"

namespace quorvel::builtins {

// The builtins module captured at initialisation (second stop of lookups).
PyObject* module() noexcept;
void set_module(PyObject* builtins_module);

// Fetched once during initialisation.
void fetch_range_nameerror_zip();
PyObject* range() noexcept;
PyObject* name_error() noexcept;
PyObject* zip() noexcept;

// Fetched at its first use and kept from then on.
PyObject* print();

}  // namespace quorvel::builtins
