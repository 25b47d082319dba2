// The calling rules of the module's function objects, with the host's
// argument-error messages.
#pragma once

#include <span>

#include "quorvel/module/function_spec.hpp"

namespace quorvel {

struct Keyword {
  PyObject* name;  // may be a non-string when a mapping was unpacked
  PyObject* value;
};

// Binds positional and keyword arguments to `spec`'s parameters, writing
// one borrowed reference per parameter into `bound`.  Raises TypeError with
// the host's message and returns false when the arguments do not fit.
bool bind_arguments(const FunctionSpec& spec, PyObject* name, std::span<PyObject* const> positional,
                    std::span<const Keyword> keywords, std::span<PyObject*> bound);

}  // namespace quorvel
