// The result record built without NumPy when the namespace's `np` is NumPy
// itself and the window is a plain float64 array.
//
// The host's road forms finalData, reconData and errorData as n x m arrays,
// copies the window for sampleData, runs one BLAS dot product per column for
// the agreement score R (on OpenBLAS's thread pool for a long window, whose
// wake-ups cost more than the products) and then turns every array into
// lists.  This road does all of it in one pass over the window, in its
// memory order: each value of reconData and errorData is formed as NumPy
// forms it (the same operations in the same order, so the same bits) and
// goes straight into its list, a reconstructed value equal bit for bit to
// the raw one shares the raw value's float object, and R is reduced in
// plain C++.  Nothing a caller can see changes but the time and the memory,
// and R, whose sums run in another order, differs from NumPy's by rounding.
//
// It is taken only where the host's road can neither fail nor warn: every
// value of the reconstruction and every cosine finite, no column all zero
// (NumPy's warnings for 0 / 0 and for overflow come from the host's road).
#pragma once

#include <memory>
#include <vector>

#include "quorvel/monitoring/float64_matrix_view.hpp"
#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {

class NativeRecord {
 public:
  // The native road for this call, or null for the host's road.  Runs no
  // caller code: the checks read types, buffers and the namespace.
  static std::unique_ptr<NativeRecord> prepare(const Body& body, const Parameters& parameters,
                                               const Standardised& standardised, const PassResults& pass);

  // The model's Train_X_std and Train_X_mean as the host's road would use
  // them: m floats each.  False for anything else (the host's road then
  // converts it with NumPy).
  bool read_scale(PyObject* std);
  bool read_offset(PyObject* mean);

  // Forms R; false when a value of the reconstruction or a cosine is not
  // finite, where NumPy warns.
  bool score();
  double R() const noexcept { return R_; }

  // sampleData, reconData and errorData, m lists of n floats each.
  struct Lists {
    capi::Ref sampleData, reconData, errorData;
  };
  Lists lists() const;

 private:
  NativeRecord(const PassResults& pass) : faults_(pass.faults) {}

  // Calls visit(r, c) for every element, in the raw window's memory order,
  // so both passes over it read it front to back.
  template <typename Visit>
  void for_each_in_memory_order(Visit&& visit) const {
    if (raw_.view().strides[1] <= raw_.view().strides[0]) {
      for (Py_ssize_t r = 0; r < n_; ++r)
        for (Py_ssize_t c = 0; c < m_; ++c) visit(r, c);
    } else {
      for (Py_ssize_t c = 0; c < m_; ++c)
        for (Py_ssize_t r = 0; r < n_; ++r) visit(r, c);
    }
  }

  double recon(Py_ssize_t r, Py_ssize_t c) const noexcept {
    const double finalData = data_.at(r, c) - faults_.at(r, c);
    const double scaled = finalData * scale_[static_cast<size_t>(c)];
    return scaled + offset_[static_cast<size_t>(c)];
  }

  const FaultRows& faults_;
  Float64MatrixView raw_, data_;
  Py_ssize_t n_ = 0, m_ = 0;
  std::vector<double> scale_, offset_;
  double R_ = 0.0;
};

}  // namespace quorvel::monitoring
