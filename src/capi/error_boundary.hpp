// The one place where C++ failures become Python exceptions, for both
// extension modules.
//
// Inside the modules a failure travels as a C++ exception: capi::PyErrorSet
// when the Python error indicator is already set (a failed C API call, an
// error raised on purpose), a recon::InputException when a kernel's
// precondition does not hold, std::bad_alloc when memory ran out, and any
// other std::exception when a kernel could not finish (the recon kernels are
// the only code of either module that throws one).  Every entry point from
// the interpreter catches everything and calls set_error_for_current_exception,
// so the same kernel failure is the same Python exception whichever module
// reached the kernel.
#pragma once

#include <optional>

#include "capi/ref.hpp"
#include "recon/kernels/errors.hpp"

namespace capi {

// Sets the Python exception for the C++ exception being handled.  Call only
// from a catch block.
void set_error_for_current_exception() noexcept;

// Runs `body`, which returns a Ref, on behalf of the interpreter: the new
// reference, or null with the Python exception set.
template <typename Body>
PyObject* boundary(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_for_current_exception();
    return nullptr;
  }
}

// The Python exception type of a kernel input error's kind.
PyObject* exception_type(recon::ErrorKind kind) noexcept;

// Sets the Python exception for a kernel input error and unwinds.
[[noreturn]] void raise_input_error(const recon::InputError& error);

inline void raise_if(const std::optional<recon::InputError>& error) {
  if (error) raise_input_error(*error);
}

}  // namespace capi
