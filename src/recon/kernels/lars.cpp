#include "lars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "growing_cholesky.hpp"
#include "input_checks.hpp"

namespace recon {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A scaled column enters only when its squared distance to the span of the
// active columns (the new Cholesky pivot) exceeds this many m·ε: the pivot
// carries a rounding error of about m·ε, and a variable below that level would
// enter with a coefficient made of rounding noise.
constexpr double kCollinearityFactor = 100.0;

// The largest correlation counts as zero below this many m·ε·|b|, the
// rounding level of a product of unit columns with the residual.
constexpr double kZeroCorrelationFactor = 100.0;

// The path as it is walked.  Coefficients, signs and packed columns of the
// active variables are kept in entry order; everything is sized once in the
// constructor so that a step allocates nothing.
//
//   c   = Ãᵀ r            correlations of the unit-scaled columns Ã with the residual
//   G   = Ã_Aᵀ Ã_A = L Lᵀ  Gram matrix of the active columns
//   w   = A_A G⁻¹ s        equiangular coefficients, A_A = (sᵀ G⁻¹ s)^(-1/2)
//   u   = Ã_A w            unit equiangular direction
//   a   = Ãᵀ u             rate at which each correlation changes along u
class LarsPath {
 public:
  // b = X y, the sample mapped by the factor; φ(y) = |b|² must be above the limit.
  LarsPath(const Eigen::Ref<const MatrixXd>& X, const VectorXd& b, long max_steps, double limit,
           std::span<const Index> locked);

  LarsAnswer run();

 private:
  Index choose_entrant() const;
  void admit_next();
  bool admit(Index j);
  double largest_correlation() const;
  bool set_direction();
  double step_to_next_entry(double C, bool& reaches_fit) const;
  double step_to_limit(double gamma);
  void move(double gamma);
  void record_row();

  const Eigen::Ref<const MatrixXd>& X_;
  const Index m_;
  const long max_steps_;
  const double limit_;

  VectorXd inverse_norm_;         // 1 / |column j of X|, 0 for a zero column
  std::vector<char> admissible_;  // may still enter
  std::vector<char> active_;
  std::vector<Index> order_;  // active positions in entry order
  VectorXd sign_;             // sign of each active correlation at entry
  MatrixXd active_columns_;   // the active unit columns, packed in entry order
  GrowingCholesky gram_;
  VectorXd coefficient_;  // scaled coefficients of the active variables
  VectorXd direction_;    // w
  VectorXd u_, a_, c_, r_, cross_;
  VectorXd residual_at_cut_;  // scratch of step_to_limit
  double equiangular_ = 0.0;  // A_A

  // Rows of the path, stored by row so that recording one touches only its own memory.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows_;
  VectorXd phi_;
  Index n_rows_ = 0;
  bool point_recorded_ = false;
};

LarsPath::LarsPath(const Eigen::Ref<const MatrixXd>& X, const VectorXd& b, long max_steps, double limit,
                   std::span<const Index> locked)
    : X_(X),
      m_(b.size()),
      max_steps_(max_steps),
      limit_(limit),
      inverse_norm_(m_),
      admissible_(static_cast<std::size_t>(m_), 1),
      active_(static_cast<std::size_t>(m_), 0),
      sign_(m_),
      active_columns_(m_, m_),
      gram_(m_),
      coefficient_(m_),
      direction_(m_),
      u_(m_),
      a_(m_),
      c_(m_),
      r_(b),
      cross_(m_),
      residual_at_cut_(m_),
      // A row needs a move of positive length and, but for the last, an entry,
      // so a path has at most min(m + 1, max_steps + 1) rows.
      rows_(std::min<long>(static_cast<long>(m_), max_steps_) + 1, m_),
      phi_(rows_.rows()) {
  order_.reserve(static_cast<std::size_t>(m_));
  for (Index p : locked) admissible_[static_cast<std::size_t>(p)] = 0;
  for (Index j = 0; j < m_; ++j) {
    double norm = X_.col(j).norm();
    // The plain norm squares the elements; for a column beyond the square
    // root of the double range, either way, rescale rather than lose it.
    if (!(norm > 0.0) || !std::isfinite(norm)) norm = X_.col(j).stableNorm();
    const double inverse = 1.0 / norm;
    const bool usable = std::isfinite(inverse);
    inverse_norm_[j] = usable ? inverse : 0.0;
    if (!usable) admissible_[static_cast<std::size_t>(j)] = 0;
  }
  c_.noalias() = X_.transpose() * r_;
  c_.array() *= inverse_norm_.array();
}

LarsAnswer LarsPath::run() {
  const double phi_start = r_.squaredNorm();
  const double zero_correlation =
      kZeroCorrelationFactor * static_cast<double>(m_) * kEpsilon * std::sqrt(phi_start);
  record_row();
  for (long steps = 0;; ++steps) {
    admit_next();
    if (order_.empty()) break;  // nothing may enter: every variable locked or zero
    const double C = largest_correlation();
    if (!(C > zero_correlation) || steps >= max_steps_ || !set_direction()) break;

    bool reaches_fit = false;
    const double gamma = step_to_next_entry(C, reaches_fit);
    const double cut = step_to_limit(gamma);
    if (cut <= gamma) {
      move(cut);
      break;
    }
    move(gamma);
    if (reaches_fit) break;
  }
  if (!point_recorded_) record_row();
  return {rows_.topRows(n_rows_), phi_.head(n_rows_)};
}

// The inactive admissible variable with the largest |c_j|; the scan runs
// upwards with a strict comparison, so an exact tie goes to the lowest position.
Index LarsPath::choose_entrant() const {
  Index best = -1;
  double best_value = -1.0;
  for (Index j = 0; j < m_; ++j) {
    const auto s = static_cast<std::size_t>(j);
    if (!admissible_[s] || active_[s]) continue;
    const double value = std::abs(c_[j]);
    if (value > best_value) {
      best = j;
      best_value = value;
    }
  }
  return best;
}

// One entry per point: the variable that the last step reached.  A collinear
// one is dropped for good and the active set goes on unchanged; another
// variable tied with it gets a step of length zero and enters next.
void LarsPath::admit_next() {
  const Index j = choose_entrant();
  if (j < 0) return;
  if (admit(j)) {
    if (!point_recorded_) record_row();
  } else {
    admissible_[static_cast<std::size_t>(j)] = 0;
  }
}

bool LarsPath::admit(Index j) {
  const Index k = static_cast<Index>(order_.size());
  auto column = active_columns_.col(k);  // the next free slot, kept only if j enters
  column = X_.col(j) * inverse_norm_[j];
  auto cross = cross_.head(k);
  cross.noalias() = active_columns_.leftCols(k).transpose() * column;
  const double diagonal = column.squaredNorm();
  if (!gram_.append(cross, diagonal, kCollinearityFactor * static_cast<double>(m_) * kEpsilon * diagonal)) {
    return false;
  }
  order_.push_back(j);
  active_[static_cast<std::size_t>(j)] = 1;
  sign_[k] = c_[j] >= 0.0 ? 1.0 : -1.0;
  coefficient_[k] = 0.0;
  return true;
}

double LarsPath::largest_correlation() const {
  double largest = 0.0;
  for (Index j = 0; j < m_; ++j) {
    if (admissible_[static_cast<std::size_t>(j)]) largest = std::max(largest, std::abs(c_[j]));
  }
  return largest;
}

// w = A_A G⁻¹ s through the factor, then u = Ã_A w and a = Ãᵀ u.  False when
// the factor no longer gives a usable direction (cannot happen for a factor
// with pivots above the collinearity floor, but a path must never divide by 0).
bool LarsPath::set_direction() {
  const Index k = static_cast<Index>(order_.size());
  auto w = direction_.head(k);
  w = sign_.head(k);
  gram_.forward_in_place(w);
  const double s_Ginv_s = w.squaredNorm();
  if (!(s_Ginv_s > 0.0) || !std::isfinite(s_Ginv_s)) return false;
  gram_.backward_in_place(w);
  equiangular_ = 1.0 / std::sqrt(s_Ginv_s);
  w *= equiangular_;
  u_.noalias() = active_columns_.leftCols(k) * w;
  a_.noalias() = X_.transpose() * u_;
  a_.array() *= inverse_norm_.array();
  return true;
}

// Length γ of the step along u until an inactive correlation catches up with
// the active ones, C − γ A_A = ±(c_j − γ a_j); at most C / A_A, where every
// active correlation reaches zero (the least-squares fit on the active set).
// `reaches_fit` tells that the step ends at that fit.  A ratio is formed only
// with a positive denominator, and a variable already tied within rounding
// gets γ = 0 rather than a negative step.
double LarsPath::step_to_next_entry(double C, bool& reaches_fit) const {
  double best = C / equiangular_;
  reaches_fit = true;
  for (Index j = 0; j < m_; ++j) {
    const auto s = static_cast<std::size_t>(j);
    if (!admissible_[s] || active_[s]) continue;
    double gamma = kInfinity;
    const double towards = equiangular_ - a_[j];
    if (towards > 0.0) gamma = (C - c_[j]) / towards;
    const double against = equiangular_ + a_[j];
    if (against > 0.0) gamma = std::min(gamma, (C + c_[j]) / against);
    gamma = std::max(gamma, 0.0);
    if (gamma < best) {
      best = gamma;
      reaches_fit = false;
    }
  }
  return best;
}

// Along the step the index is the quadratic φ(γ) = |r|² − 2γ rᵀu + γ² uᵀu,
// falling on [0, γ_fit].  When φ(gamma) <= limit the step is cut at the
// smaller root of φ(γ) = limit, written as q / (rᵀu + √(…)) to avoid the
// cancellation of the textbook form; otherwise kInfinity (no cut).
//
// The root carries an absolute error of about ε·|r|², the index at the start
// of the step, which is large against a limit far below it.  One Newton step
// on the residual recomputed at the root, φ'(γ) = −2 r(γ)ᵀu, brings φ to the
// limit to within rounding of the limit itself.
double LarsPath::step_to_limit(double gamma) {
  const double rr = r_.squaredNorm();
  const double ru = r_.dot(u_);
  const double uu = u_.squaredNorm();
  const double phi_end = rr - gamma * (2.0 * ru - gamma * uu);
  if (!(phi_end <= limit_)) return kInfinity;
  const double q = rr - limit_;
  const double discriminant = std::max(ru * ru - uu * q, 0.0);
  const double denominator = ru + std::sqrt(discriminant);
  if (!(denominator > 0.0)) return gamma;
  const double root = std::clamp(q / denominator, 0.0, gamma);

  residual_at_cut_ = r_ - root * u_;
  const double slope = 2.0 * residual_at_cut_.dot(u_);
  if (!(slope > 0.0)) return root;
  return std::clamp(root + (residual_at_cut_.squaredNorm() - limit_) / slope, 0.0, gamma);
}

void LarsPath::move(double gamma) {
  if (!(gamma > 0.0)) return;  // a tie resolved in place: same point, same row
  const Index k = static_cast<Index>(order_.size());
  coefficient_.head(k) += gamma * direction_.head(k);
  r_ -= gamma * u_;
  c_ -= gamma * a_;
  point_recorded_ = false;
}

void LarsPath::record_row() {
  // The capacity bound makes this branch dead; it keeps a miscount from writing out of bounds.
  if (n_rows_ == rows_.rows()) --n_rows_;
  auto row = rows_.row(n_rows_);
  row.setZero();
  for (std::size_t t = 0; t < order_.size(); ++t) {
    const Index j = order_[t];
    row[j] = coefficient_[static_cast<Index>(t)] * inverse_norm_[j];
  }
  phi_[n_rows_] = r_.squaredNorm();
  ++n_rows_;
  point_recorded_ = true;
}

// Sizes and positions are checked here because a violation would read out of
// bounds; finiteness of X_Fai is the caller's check, done once per model.
void require_structure(const Eigen::Ref<const MatrixXd>& X_Fai, Index m, long max_steps, double limit,
                       std::span<const Index> locked) {
  throw_if(check_square_shape(X_Fai, m, "X_Fai"));
  throw_if(check_max_steps(max_steps));
  throw_if(check_limit(limit, "limit"));
  throw_if(check_positions(locked, m, "LockVariable"));
}

}  // namespace

LarsAnswer lars(const Eigen::Ref<const MatrixXd>& X_Fai, const Eigen::Ref<const VectorXd>& y, long max_steps,
                double limit, std::span<const Index> locked) {
  const Index m = y.size();
  require_structure(X_Fai, m, max_steps, limit, locked);
  // A missing measurement makes the sample undiagnosable: the answer marks it unknown.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!y.allFinite()) return {MatrixXd::Constant(1, m, nan), VectorXd::Constant(1, nan)};
  const VectorXd b = X_Fai * y;
  const double phi = b.squaredNorm();
  // A sample so large that its index overflows cannot be diagnosed either.
  if (!std::isfinite(phi)) return {MatrixXd::Constant(1, m, nan), VectorXd::Constant(1, nan)};
  // A normal sample costs this one product: no path, no workspace.
  if (!(phi > limit)) return {MatrixXd::Zero(1, m), VectorXd::Constant(1, phi)};
  LarsPath path(X_Fai, b, max_steps, limit, locked);
  return path.run();
}

}  // namespace recon
