#include "quorvel/monitoring/native_record.hpp"

#include <cmath>
#include <cstring>

namespace quorvel::monitoring {
namespace {

// NumPy itself, as the namespace binds it now, or null.
capi::Ref numpy_if_bound(const Body& body) {
  capi::Ref numpy = capi::Ref::steal(PyImport_GetModule(constant("numpy")));
  if (!numpy) {
    PyErr_Clear();
    return {};
  }
  PyObject* np = PyDict_GetItemWithError(body.globals(), constant("np"));
  if (np == nullptr) PyErr_Clear();
  return np == numpy.get() ? numpy : capi::Ref{};
}

// Whether NumPy ignores underflow, as it does unless told otherwise: the
// host's road would raise or warn on an underflowing square if not.
bool underflow_ignored(PyObject* numpy) {
  capi::Ref state = capi::Ref::steal(PyObject_CallMethod(numpy, "geterr", nullptr));
  if (!state) {
    PyErr_Clear();
    return false;
  }
  PyObject* under =
      PyDict_Check(state.get()) ? PyDict_GetItemWithError(state.get(), constant("under")) : nullptr;
  if (under == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(under) && PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
}

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// m floats from a list or tuple of floats, or from a one-dimensional float64 array.
bool read_floats(PyObject* value, Py_ssize_t m, std::vector<double>& out) {
  out.clear();
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    if (PySequence_Fast_GET_SIZE(value) != m) return false;
    PyObject** items = PySequence_Fast_ITEMS(value);
    for (Py_ssize_t j = 0; j < m; ++j) {
      if (!PyFloat_Check(items[j])) return false;
      out.push_back(PyFloat_AS_DOUBLE(items[j]));
    }
    return true;
  }
  if (!PyObject_CheckBuffer(value)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool usable = view.ndim == 1 && view.shape[0] == m && view.itemsize == 8 && view.format != nullptr &&
                      std::strcmp(view.format, "d") == 0;
  if (usable) {
    for (Py_ssize_t j = 0; j < m; ++j) {
      double x;
      std::memcpy(&x, static_cast<const char*>(view.buf) + j * view.strides[0], sizeof x);
      out.push_back(x);
    }
  }
  PyBuffer_Release(&view);
  return usable;
}

}  // namespace

std::unique_ptr<NativeRecord> NativeRecord::prepare(const Body& body, const Parameters& parameters,
                                                    const Standardised& standardised,
                                                    const PassResults& pass) {
  const capi::Ref numpy = numpy_if_bound(body);
  if (!numpy || pass.samples.empty() || pass.faults.empty() || !pass.all_faults_native()) return nullptr;
  // The window must be a plain ndarray: a subclass may index, subtract or
  // convert in its own way.
  capi::Ref ndarray = capi::Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!ndarray) {
    PyErr_Clear();
    return nullptr;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(parameters.Data_origin)) != ndarray.get()) return nullptr;
  if (!underflow_ignored(numpy.get())) return nullptr;

  std::unique_ptr<NativeRecord> record(new NativeRecord(pass));
  record->n_ = pass.faults.rows();
  record->m_ = pass.faults.cols();
  if (!record->raw_.acquire(parameters.Data_origin, PyBUF_STRIDES | PyBUF_FORMAT) ||
      !record->data_.acquire(standardised.Data.get(), PyBUF_STRIDES | PyBUF_FORMAT))
    return nullptr;
  if (record->raw_.rows() != record->n_ || record->raw_.cols() != record->m_ ||
      record->data_.rows() != record->n_ || record->data_.cols() != record->m_)
    return nullptr;
  return record;
}

bool NativeRecord::read_scale(PyObject* std) { return read_floats(std, m_, scale_); }
bool NativeRecord::read_offset(PyObject* mean) { return read_floats(mean, m_, offset_); }

bool NativeRecord::score() {
  // Per column: v1·v2, |v1|² and |v2|², v1 the raw column and v2 the
  // reconstructed one, accumulated in the window's memory order.
  std::vector<double> dot(static_cast<size_t>(m_), 0.0), raw_squares(dot), recon_squares(dot);
  bool finite = true;
  const auto visit = [&](Py_ssize_t r, Py_ssize_t c) {
    const double x = raw_.at(r, c), y = recon(r, c);
    finite = finite && std::isfinite(x) && std::isfinite(y) && std::isfinite(x - y);
    const auto j = static_cast<size_t>(c);
    dot[j] += x * y;
    raw_squares[j] += x * x;
    recon_squares[j] += y * y;
  };
  for_each_in_memory_order(visit);
  if (!finite) return false;
  // R = Σ cos_j / m, added up in column order from 0 as the host's loop does.
  double R = 0.0;
  for (size_t j = 0; j < static_cast<size_t>(m_); ++j) {
    const double denominator = std::sqrt(raw_squares[j]) * std::sqrt(recon_squares[j]);
    if (!std::isfinite(dot[j]) || !(denominator > 0.0) || !std::isfinite(denominator)) return false;
    R += dot[j] / denominator;
  }
  R_ = R / static_cast<double>(m_);
  return true;
}

NativeRecord::Lists NativeRecord::lists() const {
  const capi::Ref zero = capi::own(PyFloat_FromDouble(0.0));
  const capi::Ref one = capi::own(PyFloat_FromDouble(1.0));
  // Exact zeros and ones share one float object each, as in the host's lists.
  const auto number = [&](double value) {
    if (value == 0.0 && !std::signbit(value)) return Py_NewRef(zero.get());
    if (value == 1.0) return Py_NewRef(one.get());
    PyObject* made = PyFloat_FromDouble(value);
    if (made == nullptr) throw capi::PyErrorSet{};
    return made;
  };
  Lists out{capi::own(PyList_New(m_)), capi::own(PyList_New(m_)), capi::own(PyList_New(m_))};
  std::vector<PyObject*> sample(static_cast<size_t>(m_)), reconstructed(sample), error(sample);
  for (Py_ssize_t c = 0; c < m_; ++c) {
    const auto j = static_cast<size_t>(c);
    // Each inner list is owned by its table as soon as it exists; an item not
    // yet filled is null, which a list being freed skips.
    PyList_SET_ITEM(out.sampleData.get(), c, sample[j] = capi::own(PyList_New(n_)).release());
    PyList_SET_ITEM(out.reconData.get(), c, reconstructed[j] = capi::own(PyList_New(n_)).release());
    PyList_SET_ITEM(out.errorData.get(), c, error[j] = capi::own(PyList_New(n_)).release());
  }
  const auto visit = [&](Py_ssize_t r, Py_ssize_t c) {
    const auto j = static_cast<size_t>(c);
    const double x = raw_.at(r, c), y = recon(r, c);
    PyObject* raw_value = number(x);
    PyList_SET_ITEM(sample[j], r, raw_value);
    PyList_SET_ITEM(reconstructed[j], r, same_bits(x, y) ? Py_NewRef(raw_value) : number(y));
    PyList_SET_ITEM(error[j], r, number(x - y));
  };
  for_each_in_memory_order(visit);
  return out;
}

}  // namespace quorvel::monitoring
