// Arguments read as float64 arrays and answers written as new NumPy arrays.
//
// Each argument is converted once, with NumPy's safe casting (so a complex,
// string or object array is a TypeError, not a silent truncation), into the
// layout the kernels read without a further copy: column-major for matrices.
// A float64 array already in that layout is viewed, not copied, and is never
// written to.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "capi/ref.hpp"

namespace recon::binding {

// A read-only matrix argument: the owned array and an Eigen view of it.
struct MatrixArgument {
  capi::Ref owner;
  Eigen::Map<const Eigen::MatrixXd> view;
};

struct VectorArgument {
  capi::Ref owner;
  Eigen::Map<const Eigen::VectorXd> view;
};

// A two-dimensional array of numbers (ValueError for another number of
// dimensions; the converter's TypeError or ValueError, prefixed with the
// argument's name, for something that is not an array of numbers).
MatrixArgument read_matrix(PyObject* value, const char* argument);

// A vector of at least one number: a one-dimensional array, or a
// two-dimensional one with a single row or column.
VectorArgument read_vector(PyObject* value, const char* argument);

// New C-ordered float64 arrays holding a copy of the values.
capi::Ref new_matrix(const Eigen::Ref<const Eigen::MatrixXd>& matrix);
capi::Ref new_vector(const Eigen::Ref<const Eigen::VectorXd>& vector);
// New int64 array of positions.
capi::Ref new_positions(const std::vector<Eigen::Index>& positions);

}  // namespace recon::binding
