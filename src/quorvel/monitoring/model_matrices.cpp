/*
 * Copies the model's four statistics arrays into Eigen and checks them before any product is
 * formed. An array that cannot be read or a refused input ends the read with nullopt, while a
 * product that is not finite only clears the flag that permits native reconstruction.
 */
#include "quorvel/monitoring/model_matrices.hpp"

#include "quorvel/monitoring/float64_matrix_view.hpp"
#include "quorvel/monitoring/sample_rule.hpp"
#include "recon/kernels/recon_kernels.hpp"

namespace quorvel::monitoring {
namespace {

// A float64 matrix of any strides, copied; nullopt when `obj` is not one.
std::optional<Eigen::MatrixXd> read_matrix(PyObject* obj) {
  Float64MatrixView buffer;
  // A failed acquire leaves no Python error set, so nullopt is the whole report to the caller.
  if (!buffer.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT)) return std::nullopt;
  Eigen::MatrixXd matrix(buffer.rows(), buffer.cols());
  for (Eigen::Index r = 0; r < matrix.rows(); ++r)
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) matrix(r, c) = buffer.at(r, c);
  return matrix;
}

}  // namespace

std::optional<ModelMatrices> ModelMatrices::read(const Statistics& statistics, double limit) {
  const Eigen::Index m = statistics.m;
  std::optional<Eigen::MatrixXd> X_Fai = read_matrix(statistics.X_Fai.get());
  std::optional<Eigen::MatrixXd> D_Fai = read_matrix(statistics.D_Fai.get());
  std::optional<Eigen::MatrixXd> DIAG_Fai = read_matrix(statistics.DIAG_Fai.get());
  std::optional<Eigen::MatrixXd> X_SPE = read_matrix(statistics.X_SPE.get());
  if (!X_Fai || !D_Fai || !DIAG_Fai || !X_SPE) return std::nullopt;
  // A true result means refusal.
  if (recon::check_lars_inputs(*X_Fai, *D_Fai, *DIAG_Fai, m, sample_rule::kLarsStepLimit, limit))
    return std::nullopt;
  if (X_SPE->rows() != m || X_SPE->cols() != m) return std::nullopt;

  ModelMatrices matrices;
  matrices.X_Fai_ = std::move(*X_Fai);
  matrices.Phi_ = *D_Fai * *DIAG_Fai * D_Fai->transpose();
  // Needed only for the finiteness check below, not kept. Finite factors can still overflow here:
  // an entry of 1e200 squares to infinity, and reconstruction_ok_ becomes false.
  const Eigen::MatrixXd SPE = *X_SPE * X_SPE->transpose();
  matrices.limit_ = limit;
  // check_lars_inputs has already required a finite positive limit.
  matrices.reconstruction_ok_ = !recon::check_square_finite(matrices.Phi_, m, "Phi") &&
                                !recon::check_square_finite(SPE, m, "SPE_matrix");
  return matrices;
}

}  // namespace quorvel::monitoring
