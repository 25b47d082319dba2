/*
 * Turns a caller's positions into a vector of indices, trying a direct read of NumPy's memory
 * before the general reader. in_place picks the element type from the array's type number,
 * read_all walks the elements and checks their range, and element loads one of them. The fast road
 * reports no errors itself: whatever it declines is read again from the start by
 * capi::read_positions. Order and duplicates are kept as given.
 */
#include "recon/binding/positions.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "capi/argument_readers.hpp"
#include "recon/binding/numpy_api.hpp"

namespace recon::binding {
namespace {

template <typename T>
long long element(const char* p) noexcept {
  T value;
  // Copied bytewise because in_place checks the byte order but not the alignment, so p may not be
  // a valid T address.
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
    // Beyond the range of long long is beyond any position: the general road reports it.
    if (value > static_cast<T>(INT64_MAX)) return -1;
  }
  return static_cast<long long>(value);
}

// The stride is in bytes and may be negative, as in a reversed slice. With m = 5, [3, 1, 3] is
// read whole, while [3, 7] stops at 7 and returns false with out half filled, so the caller must
// drop it. An empty array succeeds with no positions.
template <typename T>
bool read_all(const char* data, npy_intp stride, npy_intp n, Eigen::Index m, std::vector<Eigen::Index>& out) {
  out.resize(static_cast<std::size_t>(n));
  for (npy_intp k = 0; k < n; ++k) {
    const long long position = element<T>(data + k * stride);
    if (position < 0 || position >= m) return false;
    out[static_cast<std::size_t>(k)] = static_cast<Eigen::Index>(position);
  }
  return true;
}

// The positions of a one-dimensional NumPy integer array in native byte
// order, when all of them lie in 0 ... m - 1; nullopt otherwise.  Only a
// base-class array: a subclass may serve its items in its own way.
std::optional<std::vector<Eigen::Index>> in_place(PyObject* value, Eigen::Index m) {
  if (!PyArray_CheckExact(value)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(array) != 1 || !PyArray_ISNOTSWAPPED(array)) return std::nullopt;
  const char* data = PyArray_BYTES(array);
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  std::vector<Eigen::Index> positions;
  bool read = false;
  // Type numbers are distinct even where two C types have the same width, so long and long long
  // each need a case. Booleans, floats and objects fall to the default.
  switch (PyArray_TYPE(array)) {
    case NPY_BYTE:
      read = read_all<npy_byte>(data, stride, n, m, positions);
      break;
    case NPY_UBYTE:
      read = read_all<npy_ubyte>(data, stride, n, m, positions);
      break;
    case NPY_SHORT:
      read = read_all<npy_short>(data, stride, n, m, positions);
      break;
    case NPY_USHORT:
      read = read_all<npy_ushort>(data, stride, n, m, positions);
      break;
    case NPY_INT:
      read = read_all<npy_int>(data, stride, n, m, positions);
      break;
    case NPY_UINT:
      read = read_all<npy_uint>(data, stride, n, m, positions);
      break;
    case NPY_LONG:
      read = read_all<npy_long>(data, stride, n, m, positions);
      break;
    case NPY_ULONG:
      read = read_all<npy_ulong>(data, stride, n, m, positions);
      break;
    case NPY_LONGLONG:
      read = read_all<npy_longlong>(data, stride, n, m, positions);
      break;
    case NPY_ULONGLONG:
      read = read_all<npy_ulonglong>(data, stride, n, m, positions);
      break;
    default:
      return std::nullopt;
  }
  if (!read) return std::nullopt;
  return positions;
}

}  // namespace

std::vector<Eigen::Index> read_positions(PyObject* positions, Eigen::Index m, const char* argument) {
  if (auto read = in_place(positions, m)) return std::move(*read);
  return capi::read_positions(positions, m, argument);
}

}  // namespace recon::binding
