// Reading the Python-level arguments of the recon routines, shared by the
// recon module and by quorvel's native per-sample path so that both accept
// the same values and word their errors alike.
//
// Plain CPython C API only (no NumPy C API), so that this library can be
// linked into either extension module without sharing NumPy's import table.
// Every function either returns the value read or sets a Python exception
// and throws capi::PyErrorSet.
#pragma once

#include <Eigen/Core>
#include <exception>
#include <optional>
#include <vector>

#include "capi/ref.hpp"
#include "input_checks.hpp"

namespace recon::binding {

// The Python exception type of an ErrorKind.
PyObject* exception_type(ErrorKind kind);

// Sets the Python exception for `error` and unwinds.
[[noreturn]] void raise_input_error(const InputError& error);

inline void raise_if(const std::optional<InputError>& error) {
  if (error) raise_input_error(*error);
}

// Sets the Python exception for an exception thrown by a kernel (an
// InputException keeps its kind and message; memory exhaustion becomes
// MemoryError; anything else RuntimeError) and unwinds.
[[noreturn]] void raise_kernel_error(const std::exception& error);

// Positions from an iterable of integers (Python int or NumPy integer; bool
// is refused as a likely mask).  A non-integer item raises TypeError, one
// outside 0 … m − 1 IndexError, each naming `argument`, the item and its value.
std::vector<Eigen::Index> read_positions(PyObject* positions, Eigen::Index m, const char* argument);

// The positions of a candidate list: each item a (position, value) pair, of
// which only the position is read, or a bare position.  Errors as for
// read_positions; the value of a pair is never looked at.
std::vector<Eigen::Index> read_candidate_positions(PyObject* candidates, Eigen::Index m,
                                                   const char* argument = "candidates");

// A real number (Python or NumPy; not bool); TypeError otherwise.
double read_number(PyObject* value, const char* argument);

// An integer (Python or NumPy; not bool), clipped to the range of long;
// TypeError otherwise.
long read_integer(PyObject* value, const char* argument);

}  // namespace recon::binding
