// Arguments read as float64 arrays and answers written as new NumPy arrays.
//
// Each argument is converted at most once: a float64 array that is C- or
// Fortran-contiguous is viewed in place (and never written to); anything else
// is converted with NumPy's safe casting, after a check that it holds real
// numbers (so a complex, string or object array is a TypeError rather than a
// silent truncation).
//
// Reading takes two passes.  Converting an argument may run caller code (a
// nested sequence's items, an object's __array__), and so may reading the
// routines' numbers and positions (__float__, __index__); any of it may
// resize an array already converted, which frees the memory a view would
// point into.  So the first pass (convert_*) holds each array without looking
// into it, and the second (view_*), run after every piece of caller code and
// before the kernel, takes the pointers and the shapes.  The second pass runs
// no caller code: an array a callback changed after conversion is copied by
// NumPy alone, and its shape is checked again.
//
// A view also pins its array for as long as the view lives (capi::Pin, the
// pin quorvel's views hold too), so another thread cannot free the memory
// while a kernel reads it with the interpreter lock released.
// A view read only while the lock stays held needs no pin: no other thread
// runs, and between the view and its last read nothing runs caller code or
// allocates a Python object (see pinning_for).  Such a view goes
// without one, since the weak reference costs more than a small kernel.
#pragma once

#include <Eigen/Core>
#include <initializer_list>
#include <vector>

#include "capi/pin.hpp"
#include "capi/ref.hpp"
#include "recon/kernels/input_checks.hpp"

namespace recon::binding {

using recon::Layout;

// Whether a view must pin its array: yes when a kernel reads it with the
// interpreter lock released.
enum class Pinning { pinned, unpinned };

// Whether a matrix argument may be viewed as its transpose.
enum class Orientation { exact, either };

// An argument converted to a NumPy array, not yet looked into.
struct ConvertedArray {
  capi::Ref array;  // the caller's own array, or one that others may hold too
  const char* argument;
  int layout;  // the NumPy contiguity flags the view needs (0: C or Fortran order)
};

// A read-only matrix argument: the owned array and a column-major Eigen view
// of it, or of its transpose when the array is C-ordered (layout says which).
struct MatrixArgument {
  capi::Ref owner;
  capi::Pin pin;  // empty for an unpinned view, and for a copy that nobody else holds
  Eigen::Map<const Eigen::MatrixXd> view;
  Layout layout;
};

struct VectorArgument {
  capi::Ref owner;
  capi::Pin pin;
  Eigen::Map<const Eigen::VectorXd> view;
};

// A two-dimensional array of numbers (ValueError for another number of
// dimensions; the converter's TypeError or ValueError, prefixed with the
// argument's name, for something that is not an array of numbers).
// With Orientation::exact the view is the matrix itself (a C-ordered array is
// copied once into column-major order); with Orientation::either it may be
// the transpose, for checks and for kernels that only see M + Mᵀ.
ConvertedArray convert_matrix(PyObject* value, const char* argument, Orientation orientation);

// A vector of at least one number: a one-dimensional array, or a
// two-dimensional one with a single row or column.
ConvertedArray convert_vector(PyObject* value, const char* argument);

// The number of values of a converted vector, as it stands now.
Eigen::Index vector_size(const ConvertedArray& vector);

// How a call's views are taken: pinned when the kernel runs with the lock
// released, or when one of the call's arrays (null entries skipped) cannot
// be viewed as it stands; unpinned otherwise.  A copy allocates, an
// allocation may run a collection and its finalizers, and they could resize
// an array already viewed without a pin.
Pinning pinning_for(bool lock_released, std::initializer_list<const ConvertedArray*> arrays);

// Pins the array of a view taken unpinned, for a kernel that is to read it
// with the lock released after all.  This needs the pin made with the
// collector paused (capi::Pin): a collection, with its finalizers, is the one
// way making it could run caller code, which could change the array under
// the view.  False when that cannot be had (an array without weak
// references, or Python 3.9, which cannot pause the collector from C): the
// caller then takes its views afresh, pinned.
bool pin_view(MatrixArgument& view);

// The views, taken once no more caller code runs before the kernel.  They
// repeat the shape checks of the conversion, for an array a callback
// reshaped in between.
MatrixArgument view_matrix(const ConvertedArray& matrix, Pinning pinning);
VectorArgument view_vector(const ConvertedArray& vector, Pinning pinning);

// New C-ordered float64 arrays holding a copy of the values.
capi::Ref new_matrix(const Eigen::Ref<const Eigen::MatrixXd>& matrix);
capi::Ref new_vector(const Eigen::Ref<const Eigen::VectorXd>& vector);
// A new C-ordered float64 array of zeros.
capi::Ref new_zero_matrix(Eigen::Index rows, Eigen::Index cols);
// New int64 array of positions.
capi::Ref new_positions(const std::vector<Eigen::Index>& positions);

}  // namespace recon::binding
