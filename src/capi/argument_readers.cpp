/*
 * Turns Python arguments into C++ positions and numbers, and raises a Python exception naming the
 * argument when a value does not fit. Position lists take one of two roads: a one-dimensional
 * integer buffer in native byte order is scanned in place, and anything else is expanded into
 * items that are converted one at a time. The buffer road reports no errors itself; a position out
 * of range sends the whole argument down the general road, which words the error. Integer scalars
 * go through the same test and conversion as list items.
 */
#include "capi/argument_readers.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace capi {
namespace {

// A Python integer other than bool: True in a position list is almost
// certainly a mask passed where positions were meant.
bool is_integer(PyObject* value) { return !PyBool_Check(value) && PyIndex_Check(value); }

// The integer value of an item that passed is_integer; a NumPy type that
// advertises __index__ but refuses it comes back as nullopt with no error set.
std::optional<Py_ssize_t> integer_value(PyObject* value) {
  const Py_ssize_t result = PyNumber_AsSsize_t(value, nullptr);  // clips instead of overflowing
  // -1 is both a legal value and the failure marker, so only the error indicator tells them apart.
  // A TypeError becomes nullopt for the caller to reword; any other error raised by __index__
  // passes through unchanged.
  if (result == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyErr_Clear();
    return std::nullopt;
  }
  return result;
}

[[noreturn]] void raise_not_integer(const std::string& where, PyObject* value) {
  raise_format(PyExc_TypeError, "%s must be an integer position, got %R (%s)", where.c_str(), value,
               Py_TYPE(value)->tp_name);
}

Eigen::Index read_position(PyObject* value, Eigen::Index m, const std::string& where) {
  if (!is_integer(value)) raise_not_integer(where, value);
  const std::optional<Py_ssize_t> position = integer_value(value);
  if (!position) raise_not_integer(where, value);
  // Negative positions do not count from the end: with m = 5 only 0 to 4 pass. An integer such as
  // 2**70 arrives clipped, still fails here, and is printed exactly because the message formats
  // the original object.
  if (*position < 0 || *position >= m) {
    raise_format(PyExc_IndexError, "%s is %S, not a position of the %zd variables (0 to %zd)", where.c_str(),
                 value, static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(m - 1));
  }
  return static_cast<Eigen::Index>(*position);
}

// The items of an iterable as a list or tuple (PySequence_Fast), with an
// error naming the argument when it is not iterable at all.
Ref items_of(PyObject* iterable, const char* argument, const char* expected) {
  // Strings and bytes are iterable, and bytes even yield integers, so without this test b"\x01"
  // would be read as position 1.
  if (PyUnicode_Check(iterable) || PyBytes_Check(iterable)) {
    raise_format(PyExc_TypeError, "%s must be %s, got %s", argument, expected, Py_TYPE(iterable)->tp_name);
  }
  PyObject* items = PySequence_Fast(iterable, "");
  // The empty message above is never seen, since a TypeError is replaced by one naming the
  // argument. Other errors raised while iterating are kept.
  if (items == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyErr_Clear();
    raise_format(PyExc_TypeError, "%s must be %s, got %s", argument, expected, Py_TYPE(iterable)->tp_name);
  }
  return Ref::steal(items);
}

// A one-dimensional buffer of integers (a NumPy integer array, an
// array.array) read without making a Python object per element; nullopt when
// the object offers no such buffer, so the caller takes the general road.
class IntegerBuffer {
 public:
  explicit IntegerBuffer(PyObject* value) {
    // Bytes and bytearray export a buffer of unsigned bytes too; they are left to the general
    // road, where items_of refuses bytes.
    if (PyBytes_Check(value) || PyByteArray_Check(value) || !PyObject_CheckBuffer(value)) return;
    // Asking for strides admits sliced arrays such as a[::2]. A refusal is no error here: the
    // object simply stays unusable.
    if (PyObject_GetBuffer(value, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    const char* format = view_.format ? view_.format : "B";
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
      // On a little-endian machine '<' gives true == true and is native, while '>' and '!' give
      // false == true and are not.
      native_order_ = *format == '@' || *format == '=' || (*format == '<') == little_endian();
      ++format;
    }
    // Only a single type letter is accepted, so formats such as "2i" or a record leave code_ at 0
    // and usable() false.
    if (view_.ndim == 1 && format[0] != '\0' && format[1] == '\0' && native_order_) code_ = format[0];
  }
  ~IntegerBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  IntegerBuffer(const IntegerBuffer&) = delete;
  IntegerBuffer& operator=(const IntegerBuffer&) = delete;

  // Must be true before size() or at() is called, because only then is a view held with exactly
  // one dimension. A boolean mask ('?') is not listed and so takes the general road.
  bool usable() const noexcept {
    switch (code_) {
      case 'b':
      case 'B':
      case 'h':
      case 'H':
      case 'i':
      case 'I':
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
      case 'n':
      case 'N':
        return true;
      default:
        return false;
    }
  }
  Py_ssize_t size() const noexcept { return view_.shape[0]; }

  // Element k, clipped to the range of long long for unsigned 64-bit values.
  long long at(Py_ssize_t k) const noexcept {
    // The stride is in bytes and may be negative, as in a reversed array, where buf points at the
    // first logical element.
    const char* p = static_cast<const char*>(view_.buf) + k * view_.strides[0];
    switch (code_) {
      case 'b':
        return load<signed char>(p);
      case 'B':
        return load<unsigned char>(p);
      case 'h':
        return load<short>(p);
      case 'H':
        return load<unsigned short>(p);
      case 'i':
        return load<int>(p);
      case 'I':
        return load<unsigned int>(p);
      case 'l':
        return load<long>(p);
      case 'L':
        return clip(load<unsigned long>(p));
      case 'q':
        return load<long long>(p);
      case 'Q':
        return clip(load<unsigned long long>(p));
      case 'n':
        return load<Py_ssize_t>(p);
      // Given usable(), only 'N' is left here.
      default:
        return clip(load<std::size_t>(p));
    }
  }

 private:
  template <typename T>
  static T load(const char* p) noexcept {
    T value;
    // Copying the bytes avoids a misaligned read, since a strided element need not sit on its
    // type's boundary.
    std::memcpy(&value, p, sizeof value);
    return value;
  }
  template <typename T>
  static long long clip(T value) noexcept {
    constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A plain cast would turn 2**63 negative; clipping gives 2**63 - 1 instead.
    return static_cast<unsigned long long>(value) > largest ? std::numeric_limits<long long>::max()
                                                            : static_cast<long long>(value);
  }
  static bool little_endian() noexcept {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
  }

  Py_buffer view_{};
  // Set only after a successful PyObject_GetBuffer, so the destructor releases nothing it did not
  // acquire.
  bool held_ = false;
  bool native_order_ = true;
  char code_ = 0;
};

std::string item_name(const char* argument, Py_ssize_t k) {
  return std::string(argument) + "[" + std::to_string(k) + "]";
}

}  // namespace

std::vector<Eigen::Index> read_positions(PyObject* positions, Eigen::Index m, const char* argument) {
  // The buffer lives only as long as this if statement, so it is released before the general road
  // starts running item conversions. Order and duplicates are kept on both roads, and an empty
  // buffer gives an empty vector.
  if (const IntegerBuffer buffer(positions); buffer.usable()) {
    // pca hands over np.where's int64 array: read it in place.  A position
    // out of range is reported by the general road below, with its exact value.
    std::vector<Eigen::Index> result(static_cast<std::size_t>(buffer.size()));
    bool in_range = true;
    for (Py_ssize_t k = 0; k < buffer.size() && in_range; ++k) {
      const long long position = buffer.at(k);
      in_range = position >= 0 && position < m;
      result[static_cast<std::size_t>(k)] = static_cast<Eigen::Index>(position);
    }
    if (in_range) return result;
  }
  const Ref items = items_of(positions, argument, "a sequence of integer positions");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<Eigen::Index> result;
  result.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    result.push_back(read_position(PySequence_Fast_GET_ITEM(items.get(), k), m, item_name(argument, k)));
  }
  return result;
}

std::vector<Eigen::Index> read_candidate_positions(PyObject* candidates, Eigen::Index m,
                                                   const char* argument) {
  const Ref items = items_of(candidates, argument, "a sequence of (position, value) pairs");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<Eigen::Index> result;
  result.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), k);
    const std::string where = item_name(argument, k);
    if (is_integer(item)) {
      result.push_back(read_position(item, m, where));
      continue;
    }
    const bool pair = PySequence_Check(item) && !PyUnicode_Check(item) && !PyBytes_Check(item) &&
                      PySequence_Size(item) == 2;
    if (!pair) {
      PyErr_Clear();  // PySequence_Size on a sized-less sequence
      raise_format(PyExc_TypeError, "%s must be a (position, value) pair, got %R (%s)", where.c_str(), item,
                   Py_TYPE(item)->tp_name);
    }
    // PySequence_GetItem returns a new reference, so the Ref must outlive the read. The suffix
    // makes an error name the exact spot, such as candidates[2][0].
    const Ref position = own(PySequence_GetItem(item, 0));
    result.push_back(read_position(position.get(), m, where + "[0]"));
  }
  return result;
}

double read_number(PyObject* value, const char* argument) {
  // The type is tested before converting so that True is not read as 1.0. Sign and finiteness are
  // not checked: negative, infinite and NaN values are returned as they are.
  if (PyBool_Check(value) || !(PyFloat_Check(value) || PyIndex_Check(value) ||
                               (Py_TYPE(value)->tp_as_number && Py_TYPE(value)->tp_as_number->nb_float))) {
    raise_format(PyExc_TypeError, "%s must be a number, got %R (%s)", argument, value,
                 Py_TYPE(value)->tp_name);
  }
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) {
    // An integer such as 10**400 is a number but exceeds a double, hence ValueError, not
    // TypeError.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_format(PyExc_ValueError,
                   "%s must be a finite positive number, got an integer too large for a float", argument);
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyErr_Clear();
    raise_format(PyExc_TypeError, "%s must be a number, got %R (%s)", argument, value,
                 Py_TYPE(value)->tp_name);
  }
  return result;
}

long read_integer(PyObject* value, const char* argument) {
  std::optional<Py_ssize_t> result;
  if (is_integer(value)) result = integer_value(value);
  // Empty both when the type is wrong and when __index__ refused, so one message serves both
  // cases.
  if (!result) {
    raise_format(PyExc_TypeError, "%s must be an integer, got %R (%s)", argument, value,
                 Py_TYPE(value)->tp_name);
  }
  return static_cast<long>(*result);
}

}  // namespace capi
