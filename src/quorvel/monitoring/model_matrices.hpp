// The model's matrices of one `pca` call as the native pass multiplies
// samples by them: read once from the NumPy arrays of the statistics stage
// into Eigen, with Φ = D_Fai · DIAG_Fai · D_Faiᵀ and the SPE matrix
// X_SPE · X_SPEᵀ formed once, and never changed afterwards.
#pragma once

#include <Eigen/Core>
#include <optional>

#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {

class ModelMatrices {
 public:
  // The matrices, when all four arrays are m x m float64 matrices and the
  // path's inputs are what Lars accepts (finite matrices, a finite positive
  // limit); nullopt otherwise, for the host's road, where Lars itself
  // reports what is wrong.
  static std::optional<ModelMatrices> read(const Statistics& statistics, double limit);

  const Eigen::MatrixXd& X_Fai() const noexcept { return X_Fai_; }
  // Φ, the matrix of the combined index φ(y) = yᵀ Φ y.
  const Eigen::MatrixXd& Phi() const noexcept { return Phi_; }
  double limit() const noexcept { return limit_; }
  // Whether the reconstruction routines would accept Φ and the SPE matrix
  // (both finite); when not, a reconstruction goes the host's road.
  bool reconstruction_ok() const noexcept { return reconstruction_ok_; }

 private:
  Eigen::MatrixXd X_Fai_, Phi_;
  double limit_ = 0;
  bool reconstruction_ok_ = false;
};

}  // namespace quorvel::monitoring
