// Traceback entries for code that has no Python frames of its own.
#pragma once

#include "capi/ref.hpp"

namespace quorvel {

// The file name every entry of this module shows.
inline constexpr const char* kSourceFile = "quorvel";

// Appends one entry "<name>" at `line` of file "quorvel" to the traceback of
// the exception being raised.  Must be called with the error indicator set.
void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept;

}  // namespace quorvel
