// Reconstruction-based contributions of every sample of a window to a
// quadratic index φ(y) = yᵀ Φ y.
//
// Alcala and Qin, "Reconstruction-based contribution for process
// monitoring", Automatica 45 (2009): the contribution of variable i is the
// part of the index that the best reconstruction along ξᵢ (the unit vector of
// variable i) removes,
//
//     RBCᵢ(y) = φ(y) − min_f φ(y − f ξᵢ) = (ξᵢᵀ Φ y)² / (ξᵢᵀ Φ ξᵢ) = (Φ y)ᵢ² / Φᵢᵢ.
//
// The variable with the largest contribution is the one whose fault best
// explains the sample.  Only the symmetric part of Φ enters an index, so it is
// the one used here, as in the reconstruction routines.
#pragma once

#include <Eigen/Core>
#include <optional>

#include "recon/kernels/input_checks.hpp"

namespace recon {

// Φ must be m x m (m the number of variables, the columns of Y as the caller
// gave it), finite, with a positive diagonal: a variable with Φᵢᵢ <= 0 cannot
// be reconstructed, and its contribution would be 0/0.
std::optional<InputError> check_contribution_inputs(Eigen::Index m,
                                                    const Eigen::Ref<const Eigen::MatrixXd>& Phi,
                                                    Layout Phi_layout = Layout::as_given);

// Contributions of the samples held as the columns of `samples` (m x n), into
// `out` (m x n, column k the contributions of sample k).  A sample with a
// non-finite value cannot be reconstructed: its column is NaN, and the other
// samples are unaffected.  Throws InputException for sizes that do not fit.
void reconstruction_contributions(const Eigen::Ref<const Eigen::MatrixXd>& samples,
                                  const Eigen::Ref<const Eigen::MatrixXd>& Phi,
                                  Eigen::Ref<Eigen::MatrixXd> out);

}  // namespace recon
