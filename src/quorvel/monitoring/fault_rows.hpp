// The fault vectors of the samples the native pass ran, n rows of m values
// of which most are zero: a normal sample's row is all zero, and a faulty
// one is non-zero only where a variable is flagged (or where its estimate
// was not finite).  Only the entries other than +0.0 are kept, so the pass
// holds O(flags) numbers instead of an n x m matrix beside the result
// record.  Each row reads back bit for bit as it was written.
#pragma once

#include <Eigen/Core>
#include <cstring>
#include <vector>

namespace quorvel::monitoring {

class FaultRows {
 public:
  void reset(Eigen::Index rows, Eigen::Index cols) {
    rows_ = rows;
    cols_ = cols;
    start_.assign(1, 0);
    position_.clear();
    value_.clear();
  }

  Eigen::Index rows() const noexcept { return rows_; }
  Eigen::Index cols() const noexcept { return cols_; }
  bool empty() const noexcept { return rows_ == 0; }

  // Row i, after every earlier row that will be set (rows never set read as zero).
  void set_row(Eigen::Index i, const Eigen::Ref<const Eigen::VectorXd>& row) {
    while (static_cast<Eigen::Index>(start_.size()) <= i) start_.push_back(position_.size());
    for (Eigen::Index j = 0; j < row.size(); ++j) {
      if (is_plus_zero(row[j])) continue;
      position_.push_back(j);
      value_.push_back(row[j]);
    }
    start_.push_back(position_.size());
  }

  double at(Eigen::Index i, Eigen::Index j) const noexcept {
    if (i + 1 >= static_cast<Eigen::Index>(start_.size())) return 0.0;
    for (size_t k = start_[static_cast<size_t>(i)]; k < start_[static_cast<size_t>(i) + 1]; ++k)
      if (position_[k] == j) return value_[k];
    return 0.0;
  }

  // Row i written out in full.
  void write_row(Eigen::Index i, double* out) const noexcept {
    for (Eigen::Index j = 0; j < cols_; ++j) out[j] = 0.0;
    if (i + 1 >= static_cast<Eigen::Index>(start_.size())) return;
    for (size_t k = start_[static_cast<size_t>(i)]; k < start_[static_cast<size_t>(i) + 1]; ++k)
      out[position_[k]] = value_[k];
  }

 private:
  static bool is_plus_zero(double x) noexcept {
    const double zero = 0.0;
    return std::memcmp(&x, &zero, sizeof x) == 0;
  }

  Eigen::Index rows_ = 0, cols_ = 0;
  std::vector<size_t> start_{0};  // row i's entries are [start_[i], start_[i + 1])
  std::vector<Eigen::Index> position_;
  std::vector<double> value_;
};

}  // namespace quorvel::monitoring
