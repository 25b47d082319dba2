// Arguments read as float64 arrays and answers written as new NumPy arrays.
//
// Each argument is converted at most once: a float64 array that is C- or
// Fortran-contiguous is viewed in place (and never written to); anything else
// is converted with NumPy's safe casting, after a check that it holds real
// numbers (so a complex, string or object array is a TypeError rather than a
// silent truncation).
#pragma once

#include <Eigen/Core>
#include <vector>

#include "capi/ref.hpp"
#include "input_checks.hpp"

namespace recon::binding {

using recon::Layout;

// A read-only matrix argument: the owned array and a column-major Eigen view
// of it, or of its transpose when the array is C-ordered (layout says which).
struct MatrixArgument {
  capi::Ref owner;
  Eigen::Map<const Eigen::MatrixXd> view;
  Layout layout;
};

// Whether a matrix argument may be viewed as its transpose.
enum class Orientation { exact, either };

struct VectorArgument {
  capi::Ref owner;
  Eigen::Map<const Eigen::VectorXd> view;
};

// A two-dimensional array of numbers (ValueError for another number of
// dimensions; the converter's TypeError or ValueError, prefixed with the
// argument's name, for something that is not an array of numbers).
// With Orientation::exact the view is the matrix itself (a C-ordered array is
// copied once into column-major order); with Orientation::either it may be
// the transpose, for checks and for kernels that only see M + Mᵀ.
MatrixArgument read_matrix(PyObject* value, const char* argument, Orientation orientation);

// A vector of at least one number: a one-dimensional array, or a
// two-dimensional one with a single row or column.
VectorArgument read_vector(PyObject* value, const char* argument);

// New C-ordered float64 arrays holding a copy of the values.
capi::Ref new_matrix(const Eigen::Ref<const Eigen::MatrixXd>& matrix);
capi::Ref new_vector(const Eigen::Ref<const Eigen::VectorXd>& vector);
// New int64 array of positions.
capi::Ref new_positions(const std::vector<Eigen::Index>& positions);

}  // namespace recon::binding
