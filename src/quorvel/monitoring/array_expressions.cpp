#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {

capi::Ref slice_all() { return capi::own(PySlice_New(nullptr, nullptr, nullptr)); }

capi::Ref index_pair(PyObject* first, PyObject* second) { return capi::own(PyTuple_Pack(2, first, second)); }

capi::Ref py_int(Py_ssize_t value) { return capi::own(PyLong_FromSsize_t(value)); }

// `array.shape[axis]`, as the host would evaluate it (IndexError past the
// last dimension).
Py_ssize_t dimension(PyObject* array, Py_ssize_t axis) {
  capi::Ref shape = capi::attr(array, "shape");
  capi::Ref size = capi::own(PySequence_GetItem(shape.get(), axis));
  Py_ssize_t value = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
  if (value == -1 && PyErr_Occurred()) throw capi::PyErrorSet{};
  return value;
}

capi::Ref np_function(const Body& body, const char* name) {
  return capi::attr(body.global("np").get(), name);
}

capi::Ref numpy_module() { return capi::own(PyImport_ImportModule("numpy")); }

// Made through NumPy itself, never through the namespace's `np`: these are
// helper arrays no statement names, and a caller who rebinds `np` sees the
// statements' lookups and nothing else.
capi::Ref float64_array(const double* data, Py_ssize_t rows, Py_ssize_t cols) {
  capi::Ref bytes = capi::own(PyByteArray_FromStringAndSize(
      reinterpret_cast<const char*>(data), rows * cols * static_cast<Py_ssize_t>(sizeof(double))));
  capi::Ref frombuffer = capi::attr(numpy_module().get(), "frombuffer");
  capi::Ref flat = capi::call(frombuffer.get(), bytes.get());
  capi::Ref shape = capi::own(Py_BuildValue("(nn)", rows, cols));
  return call_method(flat.get(), "reshape", shape.get());
}

}  // namespace quorvel::monitoring
