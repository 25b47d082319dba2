// Cholesky factor of a Gram matrix that grows by one variable at a time.
//
// Both the least-angle path and the subset search add variables one by one
// to a set whose Gram matrix G = L Lᵀ they need to solve with.  Appending a
// variable only adds one row to L (Golub and Van Loan, "Matrix Computations",
// 4th ed., section 4.2):
//
//       [ L   0 ] [ Lᵀ  z ]   [ G   g ]        L z = g
//       [ zᵀ  δ ] [ 0   δ ] = [ gᵀ  d ]        δ² = d − zᵀz
//
// so an append costs one triangular solve of the current size, and dropping
// the last k variables is just forgetting their rows.  Storage for `capacity`
// variables is taken once, at construction; nothing allocates afterwards.
#pragma once

#include <Eigen/Core>
#include <cmath>

namespace recon {

class GrowingCholesky {
 public:
  GrowingCholesky() = default;
  explicit GrowingCholesky(Eigen::Index capacity) : L_(capacity, capacity), z_(capacity) {}

  // Empties the factor; storage is taken anew only when `capacity` changes.
  void reset(Eigen::Index capacity) {
    if (L_.rows() != capacity) {
      L_.resize(capacity, capacity);
      z_.resize(capacity);
    }
    size_ = 0;
  }

  Eigen::Index size() const noexcept { return size_; }

  // Appends a variable with Gram entries `cross` against the current ones
  // (length size()) and squared norm `diagonal`.  When the new pivot δ² is
  // not above `pivot_floor` the variable lies, within that tolerance, in the
  // span of the current ones; the factor is then left unchanged and false is
  // returned.
  bool append(const Eigen::Ref<const Eigen::VectorXd>& cross, double diagonal, double pivot_floor) {
    const Eigen::Index k = size_;
    auto z = z_.head(k);
    z = cross;
    forward_in_place(z);
    const double pivot = diagonal - z.squaredNorm();
    if (!(pivot > pivot_floor)) return false;
    L_.row(k).head(k) = z.transpose();
    L_(k, k) = std::sqrt(pivot);
    ++size_;
    return true;
  }

  // Appends a variable whose row of the factor is already known: `z` =
  // L⁻¹ (its Gram entries against the current ones) and `root` = δ > 0.
  void append_row(const Eigen::Ref<const Eigen::VectorXd>& z, double root) {
    const Eigen::Index k = size_;
    L_.row(k).head(k) = z.transpose();
    L_(k, k) = root;
    ++size_;
  }

  // Forgets the variables appended after the first `size` ones.
  void truncate(Eigen::Index size) noexcept {
    if (size < size_) size_ = size;
  }

  // x ← L⁻¹ x, for x of length size().
  void forward_in_place(Eigen::Ref<Eigen::VectorXd> x) const {
    L_.topLeftCorner(size_, size_).triangularView<Eigen::Lower>().solveInPlace(x);
  }

  // x ← L⁻ᵀ x, for x of length size().
  void backward_in_place(Eigen::Ref<Eigen::VectorXd> x) const {
    L_.topLeftCorner(size_, size_).transpose().triangularView<Eigen::Upper>().solveInPlace(x);
  }

  // Row k of L is (zᵀ, δ) of the k-th appended variable: these give zᵀ x_(0..k) and δ,
  // what forward substitution needs to extend L⁻¹ h by one element.
  double off_diagonal_dot(Eigen::Index k, const Eigen::Ref<const Eigen::VectorXd>& x) const {
    return L_.row(k).head(k).dot(x.head(k));
  }
  double pivot(Eigen::Index k) const { return L_(k, k); }

 private:
  Eigen::MatrixXd L_;  // lower triangle of the first size_ rows and columns is the factor
  Eigen::VectorXd z_;  // scratch for append
  Eigen::Index size_ = 0;
};

}  // namespace recon
