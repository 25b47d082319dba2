/*
 * Turns Python values into float64 NumPy arrays, lays Eigen maps over their memory, and copies
 * kernel results into new arrays. A conversion passes through as_float64 and a shape check, then
 * records the contiguity flags it asked for. The matching view function checks the shape again,
 * lets viewable keep or replace the array, and takes pointer and shape from what viewable
 * returned. usable_as_is is the shared test: it decides whether conversion can skip copying,
 * whether a view can, and whether pinning_for must ask for pins.
 */
#include "recon/binding/arrays.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "capi/pending_error.hpp"
#include "recon/binding/numpy_api.hpp"

namespace recon::binding {
namespace {

// Needs a pending Python exception: its type is kept and its text goes behind the argument's name.
[[noreturn]] void raise_with_argument(const char* argument) {
  const capi::Ref error = capi::HeldError().take();
  capi::raise_format(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), "%s must be an array of numbers: %S",
                     argument, error.get());
}

// A float64 array that a view can look into as it stands.
bool usable_as_is(PyArrayObject* array, int layout) {
  // Layout 0 needs its own branch because PyArray_CHKFLAGS with no flags is true for every array,
  // strided ones included.
  const bool contiguous = layout == 0 ? (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array))
                                      : PyArray_CHKFLAGS(array, layout);
  // The type number is NPY_DOUBLE for a byte-swapped float64 array too, so byte order is tested
  // separately.
  return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISALIGNED(array) && PyArray_ISNOTSWAPPED(array) &&
         contiguous;
}

void require_real(PyArrayObject* array, const char* argument) {
  PyArray_Descr* dtype = PyArray_DESCR(array);
  const char kind = dtype->kind;
  // Floating, signed, unsigned and boolean kinds pass. An int64 array therefore passes, although
  // float64 rounds integers beyond 2^53: 9007199254740993 becomes 9007199254740992.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    capi::raise_format(PyExc_TypeError, "%s must hold real numbers, got an array of %R", argument,
                       reinterpret_cast<PyObject*>(dtype));
  }
}

// Converts to an aligned float64 array with the given layout flags.  The
// value is first read as whatever array it naturally is, so that strings,
// complex numbers, None or other objects are refused as a TypeError before
// any cast; the converter's own errors (a ragged nested list) are re-raised
// with the argument's name in front.
capi::Ref as_float64(PyObject* value, int layout, const char* argument) {
  // The common case, a float64 array already usable as it is: view it.
  if (PyArray_Check(value) && usable_as_is(reinterpret_cast<PyArrayObject*>(value), layout)) {
    return capi::Ref::borrow(value);
  }
  PyObject* natural = PyArray_FROM_O(value);
  if (natural == nullptr) {
    // Other exceptions, such as MemoryError or KeyboardInterrupt, keep their own wording.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw capi::PyErrorSet{};
    }
    raise_with_argument(argument);
  }
  // Takes ownership before require_real can throw, and keeps the raw pointer valid for the cast
  // below.
  const capi::Ref natural_ref = capi::Ref::steal(natural);
  require_real(reinterpret_cast<PyArrayObject*>(natural), argument);
  // With layout 0 this demands no contiguity, so a strided float64 array can come back uncopied;
  // convert_matrix deals with that case.
  PyObject* array = PyArray_FROM_OTF(natural, NPY_DOUBLE, layout | NPY_ARRAY_ALIGNED);
  if (array == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw capi::PyErrorSet{};
    }
    raise_with_argument(argument);
  }
  return capi::Ref::steal(array);
}

void require_matrix(PyArrayObject* array, const char* argument) {
  const int ndim = PyArray_NDIM(array);
  if (ndim != 2) {
    capi::raise_format(PyExc_ValueError, "%s must be a two-dimensional array (a matrix), got %d dimension%s",
                       argument, ndim, ndim == 1 ? "" : "s");
  }
}

void require_vector(PyArrayObject* array, const char* argument) {
  const int ndim = PyArray_NDIM(array);
  const npy_intp* shape = PyArray_DIMS(array);
  // Shapes (5,), (1, 5) and (5, 1) pass; a zero-dimensional array does not. (0, 1) passes here and
  // is stopped by the size check below.
  const bool vector = ndim == 1 || (ndim == 2 && (shape[0] == 1 || shape[1] == 1));
  if (!vector) {
    if (ndim == 2) {
      capi::raise_format(PyExc_ValueError, "%s must be a vector, got a %zd x %zd matrix", argument,
                         static_cast<Py_ssize_t>(shape[0]), static_cast<Py_ssize_t>(shape[1]));
    }
    capi::raise_format(PyExc_ValueError, "%s must be a one-dimensional array (a vector), got %d dimensions",
                       argument, ndim);
  }
  if (PyArray_SIZE(array) == 0) {
    capi::raise_format(PyExc_ValueError, "%s must hold at least one value, got none", argument);
  }
}

PyArrayObject* array_of(const capi::Ref& array) { return reinterpret_cast<PyArrayObject*>(array.get()); }

// The converted array in a form a view can look into, pinned when asked.
// Normally the array itself; when a callback changed it after conversion
// (strides, byte order, dtype), a copy made by NumPy alone: a base-class
// array, so no subclass hook runs, and one nobody else holds.
struct Viewable {
  capi::Ref array;
  capi::Pin pin;
};

Viewable viewable(const ConvertedArray& converted, Pinning pinning) {
  PyArrayObject* array = array_of(converted.array);
  if (usable_as_is(array, converted.layout)) {
    if (pinning == Pinning::unpinned) return {converted.array, {}};
    capi::Pin pin = capi::Pin::of(converted.array.get());
    // An empty pin falls through to the copy, which has no other holder and so needs none.
    if (pin) return {converted.array, std::move(pin)};
    // An array type without weak references: copy it instead.
  }
  // The dtype may have changed since conversion, so it is checked again before the cast.
  require_real(array, converted.argument);
  // Layout 0 would let the copy be strided; column-major order is chosen so that a map fits it.
  const int layout = converted.layout == 0 ? NPY_ARRAY_F_CONTIGUOUS : converted.layout;
  const int flags = layout | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY;
  return {capi::own(PyArray_FROM_OTF(converted.array.get(), NPY_DOUBLE, flags)), {}};
}

}  // namespace

ConvertedArray convert_matrix(PyObject* value, const char* argument, Orientation orientation) {
  const int layout = orientation == Orientation::exact ? NPY_ARRAY_F_CONTIGUOUS : 0;
  capi::Ref array = as_float64(value, layout, argument);
  // Checked before the possible second conversion, so an array of the wrong rank is refused
  // without that copy.
  require_matrix(array_of(array), argument);
  // Reached with Orientation::either, for example by a[:, ::2] of a C-ordered 4 x 6 float64 array,
  // whose rows have gaps. The stored layout stays 0, so the second pass still accepts either
  // order.
  if (!usable_as_is(array_of(array), layout)) {
    array = as_float64(array.get(), NPY_ARRAY_F_CONTIGUOUS, argument);  // strided: one copy
  }
  return {std::move(array), argument, layout};
}

ConvertedArray convert_vector(PyObject* value, const char* argument) {
  capi::Ref array = as_float64(value, NPY_ARRAY_C_CONTIGUOUS, argument);
  require_vector(array_of(array), argument);
  return {std::move(array), argument, NPY_ARRAY_C_CONTIGUOUS};
}

Eigen::Index vector_size(const ConvertedArray& vector) { return PyArray_SIZE(array_of(vector.array)); }

Pinning pinning_for(bool lock_released, std::initializer_list<const ConvertedArray*> arrays) {
  if (lock_released) return Pinning::pinned;
  for (const ConvertedArray* array : arrays) {
    // The same test as in viewable, so an array that would be copied there makes the whole call
    // pinned. Call this before taking the first view.
    if (array != nullptr && !usable_as_is(array_of(array->array), array->layout)) return Pinning::pinned;
  }
  return Pinning::unpinned;
}

bool pin_view(MatrixArgument& view) {
  if (view.pin) return true;
  // Tested before the pin is made, because making it is the step that could start a collection.
  if (!capi::Pin::pauses_collector) return false;
  view.pin = capi::Pin::of(view.owner.get());
  return static_cast<bool>(view.pin);
}

MatrixArgument view_matrix(const ConvertedArray& matrix, Pinning pinning) {
  require_matrix(array_of(matrix.array), matrix.argument);
  Viewable held = viewable(matrix, pinning);
  PyArrayObject* array = array_of(held.array);
  const npy_intp* shape = PyArray_DIMS(array);
  const auto* data = static_cast<const double*>(PyArray_DATA(array));
  // An array contiguous in both orders, such as 1 x 5, is taken as given. A C-ordered 3 x 4 array
  // becomes a 4 x 3 map whose column j is row j of the array.
  if (PyArray_IS_F_CONTIGUOUS(array)) {
    // Moving the reference first is harmless: data and shape point into the array, which the moved
    // reference keeps alive.
    return {std::move(held.array), std::move(held.pin),
            Eigen::Map<const Eigen::MatrixXd>(data, shape[0], shape[1]), Layout::as_given};
  }
  return {std::move(held.array), std::move(held.pin),
          Eigen::Map<const Eigen::MatrixXd>(data, shape[1], shape[0]), Layout::transposed};
}

VectorArgument view_vector(const ConvertedArray& vector, Pinning pinning) {
  require_vector(array_of(vector.array), vector.argument);
  Viewable held = viewable(vector, pinning);
  PyArrayObject* array = array_of(held.array);
  // C-contiguity makes the values consecutive for one-row, one-column and one-dimensional arrays
  // alike, so a single length describes the map.
  const auto* data = static_cast<const double*>(PyArray_DATA(array));
  return {std::move(held.array), std::move(held.pin),
          Eigen::Map<const Eigen::VectorXd>(data, PyArray_SIZE(array))};
}

capi::Ref new_matrix(const Eigen::Ref<const Eigen::MatrixXd>& matrix) {
  npy_intp shape[2] = {matrix.rows(), matrix.cols()};
  capi::Ref array = capi::own(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The row-major map reorders during assignment: in a 2 x 3 matrix, element (1, 0) moves from
  // offset 1 to offset 3.
  Eigen::Map<RowMajor>(static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))),
                       matrix.rows(), matrix.cols()) = matrix;
  return array;
}

capi::Ref new_vector(const Eigen::Ref<const Eigen::VectorXd>& vector) {
  npy_intp shape[1] = {vector.size()};
  capi::Ref array = capi::own(PyArray_SimpleNew(1, shape, NPY_DOUBLE));
  Eigen::Map<Eigen::VectorXd>(
      static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))), vector.size()) =
      vector;
  return array;
}

capi::Ref new_zero_matrix(Eigen::Index rows, Eigen::Index cols) {
  npy_intp shape[2] = {rows, cols};
  // The final 0 asks for C order.
  return capi::own(PyArray_ZEROS(2, shape, NPY_DOUBLE, 0));
}

capi::Ref new_positions(const std::vector<Eigen::Index>& positions) {
  npy_intp shape[1] = {static_cast<npy_intp>(positions.size())};
  capi::Ref array = capi::own(PyArray_SimpleNew(1, shape, NPY_INT64));
  auto* data = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  // PyArray_SimpleNew leaves memory uninitialised, so this loop must write every element; an empty
  // list gives an array of shape (0,).
  for (std::size_t k = 0; k < positions.size(); ++k) data[k] = static_cast<std::int64_t>(positions[k]);
  return array;
}

}  // namespace recon::binding
