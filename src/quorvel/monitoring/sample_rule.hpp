// The per-sample rule of `pca`, over plain values: the step bound handed to
// the least-angle path, `para_length`, which of the reconstruction routines a
// sample's candidate count calls for, and how the answer becomes the
// sample's flags and fault vector.
//
// The native pass follows these steps with the recon kernels; the host's
// road takes the same decisions (step bound, branch) on NumPy objects; the
// kernels' benchmark (bench/kernel_pass.cpp) runs them as they stand.  Plain
// C++ on Eigen: no Python objects.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <span>
#include <vector>

#include "recon/kernels/lars.hpp"
#include "recon/kernels/reconstruction.hpp"

namespace quorvel::monitoring::sample_rule {

using Eigen::Index;

// The bound on the steps of the least-angle path that `pca` passes to
// `Lars`; a plain path never takes more than m.
inline constexpr long kLarsStepLimit = 50000;

// The most candidates that are reconstructed along as they stand: 3 from 12
// variables on, 2 from 7 to 11, 1 below 7.
constexpr Index para_length(Index variables) {
  if (variables >= 12) return 3;
  if (12 > variables && variables >= 7) return 2;
  return 1;
}

// What a sample's candidate count calls for.
enum class Branch {
  none,                    // no candidate: no reconstruction routine runs
  along_candidates,        // 1 … para_length: recon_fault_diagnosis_r_l on exactly these
  smallest_candidate_set,  // more: recon_fault_diagnosis_r finds the smallest set that suffices
};

constexpr Branch branch_for(Index candidates, Index para_length) {
  if (candidates > para_length) return Branch::smallest_candidate_set;
  if (candidates != 0) return Branch::along_candidates;
  return Branch::none;
}

// The candidates of a least-angle estimate into `index`: the positions,
// ascending, whose contribution is non-zero (a NaN contribution never is one).
inline void candidates(const Eigen::Ref<const Eigen::VectorXd>& estimate, std::vector<Index>& index) {
  index.clear();
  for (Index j = 0; j < estimate.size(); ++j)
    if (std::abs(estimate[j]) > 0) index.push_back(j);
}

// The reconstruction the branch calls for, with Φ and the limit of the
// combined index: `estimate` and `index` become its answer, and the result
// is true.  When no set of candidates reaches the limit, both stay as the
// path left them (every candidate is flagged with its least-angle
// contribution) and the result is false; so it is for Branch::none.
inline bool reconstruct(Branch branch, const Eigen::Ref<const Eigen::VectorXd>& y,
                        const Eigen::Ref<const Eigen::MatrixXd>& Phi, double limit, Eigen::VectorXd& estimate,
                        std::vector<Index>& index) {
  if (branch == Branch::none) return false;
  recon::Reconstruction answer = branch == Branch::smallest_candidate_set
                                     ? recon::smallest_reconstruction(y, Phi, limit, index)
                                     : recon::reconstruct_along(y, Phi, index);
  if (!answer.found) return false;
  estimate = std::move(answer.f);
  index = std::move(answer.positions);
  return true;
}

// The sample's fault vector: the estimate times the sample's flags (1 at the
// positions of `index`, 0 elsewhere), element by element, so that a
// non-finite contribution outside `index` still shows as NaN.
template <typename FaultRow>
void fault_vector(std::span<const Index> index, const Eigen::Ref<const Eigen::VectorXd>& estimate,
                  FaultRow&& fault) {
  for (Index j = 0; j < estimate.size(); ++j) fault[j] = estimate[j] * 0.0;
  for (Index j : index) fault[j] = estimate[j] * 1.0;
}

}  // namespace quorvel::monitoring::sample_rule
