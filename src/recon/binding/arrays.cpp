#include "recon/binding/arrays.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "recon/binding/numpy_api.hpp"

namespace recon::binding {
namespace {

[[noreturn]] void raise_with_argument(const char* argument) {
  PyObject *type, *error, *traceback;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  const capi::Ref type_ref = capi::Ref::steal(type), error_ref = capi::Ref::steal(error),
                  traceback_ref = capi::Ref::steal(traceback);
  capi::raise_format(type, "%s must be an array of numbers: %S", argument, error);
}

// Converts to an aligned float64 array with the given layout flags.  The
// value is first read as whatever array it naturally is, so that strings,
// complex numbers, None or other objects are refused as a TypeError before
// any cast; the converter's own errors (a ragged nested list) are re-raised
// with the argument's name in front.
capi::Ref as_float64(PyObject* value, int layout, const char* argument) {
  if (PyArray_Check(value)) {
    // The common case, a float64 array already usable as it is: view it.
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const bool contiguous = layout == 0 ? (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array))
                                        : PyArray_CHKFLAGS(array, layout);
    if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISALIGNED(array) && PyArray_ISNOTSWAPPED(array) &&
        contiguous) {
      return capi::Ref::borrow(value);
    }
  }
  PyObject* natural = PyArray_FROM_O(value);
  if (natural == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw capi::PyErrorSet{};
    }
    raise_with_argument(argument);
  }
  const capi::Ref natural_ref = capi::Ref::steal(natural);
  PyArray_Descr* dtype = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(natural));
  const char kind = dtype->kind;
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    capi::raise_format(PyExc_TypeError, "%s must hold real numbers, got an array of %R", argument,
                       reinterpret_cast<PyObject*>(dtype));
  }
  PyObject* array = PyArray_FROM_OTF(natural, NPY_DOUBLE, layout | NPY_ARRAY_ALIGNED);
  if (array == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw capi::PyErrorSet{};
    }
    raise_with_argument(argument);
  }
  return capi::Ref::steal(array);
}

}  // namespace

MatrixArgument read_matrix(PyObject* value, const char* argument, Orientation orientation) {
  const int layout = orientation == Orientation::exact ? NPY_ARRAY_F_CONTIGUOUS : 0;
  capi::Ref owner = as_float64(value, layout, argument);
  auto* array = reinterpret_cast<PyArrayObject*>(owner.get());
  const int ndim = PyArray_NDIM(array);
  if (ndim != 2) {
    capi::raise_format(PyExc_ValueError, "%s must be a two-dimensional array (a matrix), got %d dimension%s",
                       argument, ndim, ndim == 1 ? "" : "s");
  }
  if (!PyArray_IS_F_CONTIGUOUS(array) && !PyArray_IS_C_CONTIGUOUS(array)) {
    owner = as_float64(owner.get(), NPY_ARRAY_F_CONTIGUOUS, argument);  // strided: one copy
    array = reinterpret_cast<PyArrayObject*>(owner.get());
  }
  const npy_intp* shape = PyArray_DIMS(array);
  const auto* data = static_cast<const double*>(PyArray_DATA(array));
  if (PyArray_IS_F_CONTIGUOUS(array)) {
    return {std::move(owner), Eigen::Map<const Eigen::MatrixXd>(data, shape[0], shape[1]), Layout::as_given};
  }
  return {std::move(owner), Eigen::Map<const Eigen::MatrixXd>(data, shape[1], shape[0]), Layout::transposed};
}

VectorArgument read_vector(PyObject* value, const char* argument) {
  capi::Ref owner = as_float64(value, NPY_ARRAY_C_CONTIGUOUS, argument);
  auto* array = reinterpret_cast<PyArrayObject*>(owner.get());
  const int ndim = PyArray_NDIM(array);
  const npy_intp* shape = PyArray_DIMS(array);
  const bool vector = ndim == 1 || (ndim == 2 && (shape[0] == 1 || shape[1] == 1));
  if (!vector) {
    if (ndim == 2) {
      capi::raise_format(PyExc_ValueError, "%s must be a vector, got a %zd x %zd matrix", argument,
                         static_cast<Py_ssize_t>(shape[0]), static_cast<Py_ssize_t>(shape[1]));
    }
    capi::raise_format(PyExc_ValueError, "%s must be a one-dimensional array (a vector), got %d dimensions",
                       argument, ndim);
  }
  const npy_intp size = PyArray_SIZE(array);
  if (size == 0) capi::raise_format(PyExc_ValueError, "%s must hold at least one value, got none", argument);
  const auto* data = static_cast<const double*>(PyArray_DATA(array));
  return {std::move(owner), Eigen::Map<const Eigen::VectorXd>(data, size)};
}

capi::Ref new_matrix(const Eigen::Ref<const Eigen::MatrixXd>& matrix) {
  npy_intp shape[2] = {matrix.rows(), matrix.cols()};
  capi::Ref array = capi::own(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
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

capi::Ref new_positions(const std::vector<Eigen::Index>& positions) {
  npy_intp shape[1] = {static_cast<npy_intp>(positions.size())};
  capi::Ref array = capi::own(PyArray_SimpleNew(1, shape, NPY_INT64));
  auto* data = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  for (std::size_t k = 0; k < positions.size(); ++k) data[k] = static_cast<std::int64_t>(positions[k]);
  return array;
}

}  // namespace recon::binding
