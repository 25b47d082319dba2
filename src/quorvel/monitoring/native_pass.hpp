// The per-sample pass run natively when the namespace binds the project's
// own `recon` routines.
//
// The routines are recognised by identity at each use, so rebinding one of
// them (a stand-in in a test, a user's own routine) takes effect at once:
// that sample then goes through the namespace as the host would run it.  The
// native road is taken only for inputs the routines would accept as they
// stand; anything else (an odd dtype, a lock list the routines would refuse,
// non-finite matrices) takes the host's road, where the routines raise their
// own errors at their own lines.  So both roads give the same values, up to
// rounding, and the same errors.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "monitoring/pca_call.hpp"

namespace quorvel::monitoring {

class NativePass {
 public:
  explicit NativePass(PcaCall& call);
  ~NativePass();
  NativePass(const NativePass&) = delete;
  NativePass& operator=(const NativePass&) = delete;

  // Runs sample `i` natively when the namespace's `Lars` is the project's
  // own and the inputs allow; returns false, having done nothing, otherwise.
  bool run_sample(Py_ssize_t i);

  bool used() const noexcept { return used_; }
  // Combined index and fault vector of the samples run natively.
  const std::vector<double>& phi() const noexcept { return phi_; }
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& faults() const noexcept {
    return faults_;
  }

 private:
  struct Inputs;
  bool prepare();

  PcaCall& call_;
  std::unique_ptr<Inputs> inputs_;
  bool prepared_ = false;
  bool usable_ = false;
  bool used_ = false;
  std::vector<double> phi_;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> faults_;
};

}  // namespace quorvel::monitoring
