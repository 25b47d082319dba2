/*
 * Checks the index matrix Phi and computes, for each variable of each sample, the squared element
 * of Phi's symmetric part times the sample, divided by the variable's diagonal element. Samples
 * are the columns of the m x n input. check_contribution_inputs returns its findings as values,
 * whereas the kernel throws on mismatched shapes and relies on that earlier check for a positive
 * diagonal.
 */
#include "recon/kernels/contributions.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace recon {
namespace {

std::string size_text(Eigen::Index rows, Eigen::Index cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

std::optional<InputError> check_contribution_inputs(Eigen::Index m,
                                                    const Eigen::Ref<const Eigen::MatrixXd>& Phi,
                                                    Layout Phi_layout) {
  if (Phi.rows() != m || Phi.cols() != m) {
    // A transposed view has its sizes exchanged back, so a caller's 3 x 4 matrix seen here as 4 x
    // 3 is still reported as 3 x 4. The diagonal check below needs no such care, since transposing
    // leaves the diagonal in place.
    const bool swap = Phi_layout == Layout::transposed;
    return InputError{ErrorKind::value,
                      "Phi must be " + size_text(m, m) + " to match the " + std::to_string(m) +
                          " columns of Y, got " +
                          size_text(swap ? Phi.cols() : Phi.rows(), swap ? Phi.rows() : Phi.cols())};
  }
  if (auto error = check_square_finite(Phi, m, "Phi", Phi_layout)) return error;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (!(Phi(i, i) > 0.0)) {
      char value[32];
      std::snprintf(value, sizeof value, "%.17g", Phi(i, i));
      return InputError{ErrorKind::value,
                        "Phi[" + std::to_string(i) + ", " + std::to_string(i) + "] is " + value +
                            "; every variable needs a positive diagonal element to be reconstructed"};
    }
  }
  return std::nullopt;
}

// out must not overlap samples: the product is written without a temporary, and samples is read
// again afterwards to find the non-finite columns.
void reconstruction_contributions(const Eigen::Ref<const Eigen::MatrixXd>& samples,
                                  const Eigen::Ref<const Eigen::MatrixXd>& Phi,
                                  Eigen::Ref<Eigen::MatrixXd> out) {
  const Eigen::Index m = samples.rows();
  const Eigen::Index n = samples.cols();
  if (Phi.rows() != m || Phi.cols() != m || out.rows() != m || out.cols() != n) {
    throw InputException({ErrorKind::value,
                          "reconstruction_contributions: Phi must be m x m and out m x n for "
                          "samples of m x n, got Phi " +
                              size_text(Phi.rows(), Phi.cols()) + ", out " +
                              size_text(out.rows(), out.cols()) + ", samples " + size_text(m, n)});
  }
  // Off-diagonal elements 1 and 3 both become 2, so Phi and its transpose give the same result.
  const Eigen::MatrixXd symmetric = 0.5 * (Phi + Phi.transpose());
  const Eigen::ArrayXd inverse_diagonal = symmetric.diagonal().array().inverse();
  // One product for the whole window: Eigen blocks it for the cache itself.
  out.noalias() = symmetric * samples;
  // With Phi = [[2, 1], [1, 4]] and the sample (1, 2), the product is (4, 9) and the contributions
  // are 16 / 2 = 8 and 81 / 4 = 20.25.
  out.array() = out.array().square().colwise() * inverse_diagonal;
  // A non-finite value would spread through the product into its own sample
  // only, but ∞ · 0 and ∞ − ∞ could still leave finite-looking entries; the
  // whole sample is unknown, so say so plainly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index k = 0; k < n; ++k) {
    if (!samples.col(k).allFinite()) out.col(k).setConstant(nan);
  }
}

}  // namespace recon
