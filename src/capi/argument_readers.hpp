// Reading the Python-level arguments of the recon routines (positions,
// candidate lists, numbers), shared by the recon module and by quorvel's
// native per-sample pass so that both accept the same values and word their
// errors alike.
//
// Plain CPython C API only (no NumPy C API), so that either extension module
// can link this without sharing NumPy's import table.  Every function either
// returns the value read or sets a Python exception and throws
// capi::PyErrorSet.
//
// These run caller code (an item's __index__, a number's __float__, a
// sequence's items): read them before taking any pointer into an array
// argument, since that code may resize the array.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "capi/ref.hpp"

namespace capi {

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

}  // namespace capi
