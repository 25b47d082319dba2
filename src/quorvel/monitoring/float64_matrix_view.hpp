// A view of a two-dimensional float64 array through the buffer protocol,
// released on every path out of its scope.
#pragma once

#include <cstring>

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
    return view_.ndim == 2 && view_.itemsize == 8 && view_.format != nullptr &&
           std::strcmp(view_.format, "d") == 0;
  }

  const Py_buffer& view() const noexcept { return view_; }

  // Element (r, c), whatever the strides.
  double at(Py_ssize_t r, Py_ssize_t c) const noexcept {
    double value;
    std::memcpy(&value, static_cast<const char*>(view_.buf) + r * view_.strides[0] + c * view_.strides[1],
                sizeof(double));
    return value;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace quorvel::monitoring
