// The module's own function type: a callable carrying a C++ body, with the
// attributes, instance binding and calling rules of the host's functions.
#pragma once

#include "quorvel/module/function_spec.hpp"

namespace quorvel {

// Readies the type; call once during initialisation.
void ready_function_type();

// The function's __code__: its name, file "quorvel", first line, parameters
// and locals, for signature inspection; the work itself is done in C++.
capi::Ref make_code(const FunctionSpec& spec);

// A new function object for `spec` with `globals` as its namespace.
capi::Ref make_function(const FunctionSpec& spec, PyObject* globals, capi::Ref code);

}  // namespace quorvel
