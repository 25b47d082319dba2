// A view of a two-dimensional float64 array through the buffer protocol,
// released on every path out of its scope.
//
// While the view is held, caller code may run (a routine rebound in the
// namespace, `print` writing to a replaced sys.stdout), and NumPy lets such
// code resize an array even while its buffer is exported (refcheck=False),
// freeing the memory the view points into.  So the view also pins the array
// (capi::Pin, the pin recon's views hold too), which makes NumPy refuse to
// resize it.
#pragma once

#include <cstring>

#include "capi/pin.hpp"
#include "capi/ref.hpp"

namespace quorvel::monitoring {

class Float64MatrixView {
 public:
  Float64MatrixView() = default;
  Float64MatrixView(const Float64MatrixView&) = delete;
  Float64MatrixView& operator=(const Float64MatrixView&) = delete;
  ~Float64MatrixView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // True when `obj` exposes a two-dimensional float64 buffer under `flags`;
  // anything else (another dtype, no buffer) is false, with no error set.
  bool acquire(PyObject* obj, int flags) {
    if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    pin_ = capi::Pin::of(obj);
    return view_.ndim == 2 && view_.itemsize == 8 && view_.format != nullptr &&
           std::strcmp(view_.format, "d") == 0;
  }

  const Py_buffer& view() const noexcept { return view_; }
  Py_ssize_t rows() const noexcept { return view_.shape[0]; }
  Py_ssize_t cols() const noexcept { return view_.shape[1]; }

  // Element (r, c), whatever the strides.
  double at(Py_ssize_t r, Py_ssize_t c) const noexcept {
    double value;
    std::memcpy(&value, address(r, c), sizeof(double));
    return value;
  }

  // Writes element (r, c); the view must have been acquired writable.
  void set(Py_ssize_t r, Py_ssize_t c, double value) noexcept {
    std::memcpy(const_cast<char*>(address(r, c)), &value, sizeof(double));
  }

 private:
  const char* address(Py_ssize_t r, Py_ssize_t c) const noexcept {
    return static_cast<const char*>(view_.buf) + r * view_.strides[0] + c * view_.strides[1];
  }

  Py_buffer view_{};
  bool held_ = false;
  capi::Pin pin_;
};

}  // namespace quorvel::monitoring
