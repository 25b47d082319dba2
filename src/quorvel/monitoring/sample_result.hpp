// What the per-sample pass leaves for each sample: its combined index and its
// fault vector, for the result record to stack.
//
// A sample the native pass ran leaves plain numbers: φ as a double and its
// fault vector as its row of PassResults::faults.  A sample the host's road
// ran leaves the objects NumPy and the routines made.  A sample the native
// pass began and handed over to the host's road (a reconstruction routine
// rebound) leaves its native φ and the host's fault vector.
#pragma once

#include <Eigen/Core>
#include <variant>
#include <vector>

#include "capi/ref.hpp"
#include "quorvel/monitoring/fault_rows.hpp"

namespace quorvel::monitoring {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The sample's row of PassResults::faults holds its fault vector.
struct NativeFault {};

struct SampleResult {
  std::variant<double, capi::Ref> phi;
  std::variant<NativeFault, capi::Ref> fault;
};

struct PassResults {
  std::vector<SampleResult> samples;  // one per sample, in sample order
  FaultRows faults;                   // n x m when any sample ran natively, else empty

  bool all_faults_native() const noexcept {
    for (const SampleResult& sample : samples)
      if (!std::holds_alternative<NativeFault>(sample.fault)) return false;
    return true;
  }
};

}  // namespace quorvel::monitoring
