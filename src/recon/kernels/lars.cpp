#include "recon/kernels/lars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "recon/kernels/growing_cholesky.hpp"
#include "recon/kernels/input_checks.hpp"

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

}  // namespace

LarsModel::LarsModel(const Eigen::Ref<const MatrixXd>& X_Fai)
    : X_(X_Fai),
      m_(X_Fai.cols()),
      inverse_norm_(m_),
      gram_(X_Fai.cols(), m_),
      gram_formed_(static_cast<std::size_t>(m_), 0),
      unit_column_(X_Fai.rows()) {
  for (Index j = 0; j < m_; ++j) {
    double norm = X_.col(j).norm();
    // The plain norm squares the elements; for a column beyond the square
    // root of the double range, either way, rescale rather than lose it.
    if (!(norm > 0.0) || !std::isfinite(norm)) norm = X_.col(j).stableNorm();
    const double inverse = 1.0 / norm;
    inverse_norm_[j] = std::isfinite(inverse) ? inverse : 0.0;
  }
}

// G̃_ij = d_i (X_iᵀ (d_j X_j)): the unit column is formed first, so that no
// product of two unscaled columns can overflow.
Eigen::Ref<const VectorXd> LarsModel::gram_column(Index j) {
  auto column = gram_.col(j);
  if (!gram_formed_[static_cast<std::size_t>(j)]) {
    unit_column_ = X_.col(j) * inverse_norm_[j];
    column.noalias() = X_.transpose() * unit_column_;
    column.array() *= inverse_norm_.array();
    gram_formed_[static_cast<std::size_t>(j)] = 1;
  }
  return column;
}

void LarsWorkspace::prepare(Index m, long max_steps) {
  // A row needs a move of positive length and, but for the last, an entry,
  // so a path has at most min(m + 1, max_steps + 1) rows.
  const Index capacity = std::min<long>(static_cast<long>(m), max_steps) + 1;
  if (m != m_) {
    m_ = m;
    admissible_.resize(static_cast<std::size_t>(m));
    active_.resize(static_cast<std::size_t>(m));
    order_.reserve(static_cast<std::size_t>(m));
    for (VectorXd* v : {&sign_, &coefficient_, &direction_, &u_, &a_, &c_, &r_, &cross_, &residual_at_cut_})
      v->resize(m);
    active_columns_.resize(m, m);
    active_gram_.resize(m, m);
  }
  if (rows_.rows() != capacity || rows_.cols() != m) {
    rows_.resize(capacity, m);
    phi_.resize(capacity);
  }
  max_steps_ = max_steps;
  gram_factor_.reset(m);
  order_.clear();
  n_rows_ = 0;
}

// The path as it is walked, in the workspace's storage.  Coefficients, signs,
// packed unit columns and packed Gram columns of the active variables are
// kept in entry order, so that a step allocates nothing.
//
//   c   = Ãᵀ r            correlations of the unit-scaled columns Ã with the residual
//   G   = Ã_Aᵀ Ã_A = L Lᵀ  Gram matrix of the active columns
//   w   = A_A G⁻¹ s        equiangular coefficients, A_A = (sᵀ G⁻¹ s)^(-1/2)
//   u   = Ã_A w            unit equiangular direction
//   a   = Ãᵀ u = G̃_A w     rate at which each correlation changes along u
//
// The residual r = b − Ã β̃ is kept as a vector (O(m·k) a step, like u): the
// cut at the limit needs |r|² to the rounding of r itself, where a value
// formed from Gram entries would carry the rounding of the start, φ(y).
class LarsPath {
 public:
  LarsPath(LarsModel& model, LarsWorkspace& ws, double limit)
      : model_(model),
        ws_(ws),
        X_(model.factor()),
        inverse_norm_(model.inverse_norm()),
        m_(model.size()),
        limit_(limit) {}

  // Walks the path of the residual already in ws.r_ (b = X y, with φ(y) = |b|²
  // above the limit); the answer is left in the workspace.
  void run(std::span<const Index> locked, const VectorXd* Phi_y);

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

  LarsModel& model_;
  LarsWorkspace& ws_;
  const Eigen::Ref<const MatrixXd>& X_;
  const VectorXd& inverse_norm_;
  const Index m_;
  const double limit_;
  double equiangular_ = 0.0;  // A_A
  bool point_recorded_ = false;
};

void LarsPath::run(std::span<const Index> locked, const VectorXd* Phi_y) {
  LarsWorkspace& w = ws_;
  for (Index j = 0; j < m_; ++j) {
    const auto s = static_cast<std::size_t>(j);
    w.admissible_[s] = inverse_norm_[j] != 0.0;
    w.active_[s] = 0;
  }
  for (Index p : locked) w.admissible_[static_cast<std::size_t>(p)] = 0;
  // c = D Aᵀ b = D Φ y.
  if (Phi_y != nullptr) {
    w.c_ = Phi_y->cwiseProduct(inverse_norm_);
  } else {
    w.c_.noalias() = X_.transpose() * w.r_;
    w.c_.array() *= inverse_norm_.array();
  }

  const double phi_start = w.r_.squaredNorm();
  const double zero_correlation =
      kZeroCorrelationFactor * static_cast<double>(m_) * kEpsilon * std::sqrt(phi_start);
  record_row();
  for (long steps = 0;; ++steps) {
    admit_next();
    if (w.order_.empty()) break;  // nothing may enter: every variable locked or zero
    const double C = largest_correlation();
    if (!(C > zero_correlation) || steps >= w.max_steps_ || !set_direction()) break;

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
}

// The inactive admissible variable with the largest |c_j|; the scan runs
// upwards with a strict comparison, so an exact tie goes to the lowest position.
Index LarsPath::choose_entrant() const {
  Index best = -1;
  double best_value = -1.0;
  for (Index j = 0; j < m_; ++j) {
    const auto s = static_cast<std::size_t>(j);
    if (!ws_.admissible_[s] || ws_.active_[s]) continue;
    const double value = std::abs(ws_.c_[j]);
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
    ws_.admissible_[static_cast<std::size_t>(j)] = 0;
  }
}

// The entrant's unit column and Gram column go to the next free slots, kept
// only if it enters; its Gram entries against the active variables are read
// from the Gram column, not formed as products.
bool LarsPath::admit(Index j) {
  LarsWorkspace& w = ws_;
  const Index k = static_cast<Index>(w.order_.size());
  const auto gram = model_.gram_column(j);
  auto cross = w.cross_.head(k);
  for (Index t = 0; t < k; ++t) cross[t] = gram[w.order_[static_cast<std::size_t>(t)]];
  const double diagonal = gram[j];
  if (!w.gram_factor_.append(cross, diagonal,
                             kCollinearityFactor * static_cast<double>(m_) * kEpsilon * diagonal)) {
    return false;
  }
  w.active_columns_.col(k) = X_.col(j) * inverse_norm_[j];
  w.active_gram_.col(k) = gram;
  w.order_.push_back(j);
  w.active_[static_cast<std::size_t>(j)] = 1;
  w.sign_[k] = w.c_[j] >= 0.0 ? 1.0 : -1.0;
  w.coefficient_[k] = 0.0;
  return true;
}

double LarsPath::largest_correlation() const {
  double largest = 0.0;
  for (Index j = 0; j < m_; ++j) {
    if (ws_.admissible_[static_cast<std::size_t>(j)]) largest = std::max(largest, std::abs(ws_.c_[j]));
  }
  return largest;
}

// w = A_A G⁻¹ s through the factor, then u = Ã_A w and a = G̃_A w.  False when
// the factor no longer gives a usable direction (cannot happen for a factor
// with pivots above the collinearity floor, but a path must never divide by 0).
bool LarsPath::set_direction() {
  LarsWorkspace& ws = ws_;
  const Index k = static_cast<Index>(ws.order_.size());
  auto w = ws.direction_.head(k);
  w = ws.sign_.head(k);
  ws.gram_factor_.forward_in_place(w);
  const double s_Ginv_s = w.squaredNorm();
  if (!(s_Ginv_s > 0.0) || !std::isfinite(s_Ginv_s)) return false;
  ws.gram_factor_.backward_in_place(w);
  equiangular_ = 1.0 / std::sqrt(s_Ginv_s);
  w *= equiangular_;
  ws.u_.noalias() = ws.active_columns_.leftCols(k) * w;
  ws.a_.noalias() = ws.active_gram_.leftCols(k) * w;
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
    if (!ws_.admissible_[s] || ws_.active_[s]) continue;
    double gamma = kInfinity;
    const double c = ws_.c_[j], a = ws_.a_[j];
    const double towards = equiangular_ - a;
    if (towards > 0.0) gamma = (C - c) / towards;
    const double against = equiangular_ + a;
    if (against > 0.0) gamma = std::min(gamma, (C + c) / against);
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
  const VectorXd& r = ws_.r_;
  const VectorXd& u = ws_.u_;
  const double rr = r.squaredNorm();
  const double ru = r.dot(u);
  const double uu = u.squaredNorm();
  const double phi_end = rr - gamma * (2.0 * ru - gamma * uu);
  if (!(phi_end <= limit_)) return kInfinity;
  const double q = rr - limit_;
  const double discriminant = std::max(ru * ru - uu * q, 0.0);
  const double denominator = ru + std::sqrt(discriminant);
  if (!(denominator > 0.0)) return gamma;
  const double root = std::clamp(q / denominator, 0.0, gamma);

  VectorXd& at_cut = ws_.residual_at_cut_;
  at_cut = r - root * u;
  const double slope = 2.0 * at_cut.dot(u);
  if (!(slope > 0.0)) return root;
  return std::clamp(root + (at_cut.squaredNorm() - limit_) / slope, 0.0, gamma);
}

void LarsPath::move(double gamma) {
  if (!(gamma > 0.0)) return;  // a tie resolved in place: same point, same row
  LarsWorkspace& w = ws_;
  const Index k = static_cast<Index>(w.order_.size());
  w.coefficient_.head(k) += gamma * w.direction_.head(k);
  w.r_ -= gamma * w.u_;
  w.c_ -= gamma * w.a_;
  point_recorded_ = false;
}

void LarsPath::record_row() {
  LarsWorkspace& w = ws_;
  // The capacity bound makes this branch dead; it keeps a miscount from writing out of bounds.
  if (w.n_rows_ == w.rows_.rows()) --w.n_rows_;
  auto row = w.rows_.row(w.n_rows_);
  row.setZero();
  for (std::size_t t = 0; t < w.order_.size(); ++t) {
    const Index j = w.order_[t];
    row[j] = w.coefficient_[static_cast<Index>(t)] * inverse_norm_[j];
  }
  w.phi_[w.n_rows_] = w.r_.squaredNorm();
  ++w.n_rows_;
  point_recorded_ = true;
}

namespace {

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

void LarsWorkspace::set_single_row(double value, double phi) {
  rows_.row(0).setConstant(value);
  phi_[0] = phi;
  n_rows_ = 1;
}

void lars_path(LarsModel& model, const Eigen::Ref<const VectorXd>& y, long max_steps, double limit,
               std::span<const Index> locked, LarsWorkspace& workspace, const VectorXd* Phi_y) {
  const Index m = y.size();
  require_structure(model.factor(), m, max_steps, limit, locked);
  workspace.prepare(m, max_steps);
  // A missing measurement makes the sample undiagnosable: the answer marks it unknown.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!y.allFinite()) return workspace.set_single_row(nan, nan);
  workspace.r_.noalias() = model.factor() * y;
  const double phi = workspace.r_.squaredNorm();
  // A sample so large that its index overflows cannot be diagnosed either.
  if (!std::isfinite(phi)) return workspace.set_single_row(nan, nan);
  if (!(phi > limit)) return workspace.set_single_row(0.0, phi);
  LarsPath(model, workspace, limit).run(locked, Phi_y);
}

double combined_index(const Eigen::Ref<const MatrixXd>& X_Fai, const Eigen::Ref<const VectorXd>& y,
                      Eigen::Ref<VectorXd> b) {
  b.noalias() = X_Fai * y;
  return b.squaredNorm();
}

LarsAnswer lars_above_limit(const Eigen::Ref<const MatrixXd>& X_Fai, const Eigen::Ref<const VectorXd>& b,
                            long max_steps, double limit, std::span<const Index> locked) {
  const Index m = b.size();
  require_structure(X_Fai, m, max_steps, limit, locked);
  LarsModel model(X_Fai);
  LarsWorkspace workspace;
  workspace.prepare(m, max_steps);
  workspace.r_ = b;
  LarsPath(model, workspace, limit).run(locked, nullptr);
  return {workspace.beta(), workspace.phi()};
}

LarsAnswer lars(const Eigen::Ref<const MatrixXd>& X_Fai, const Eigen::Ref<const VectorXd>& y, long max_steps,
                double limit, std::span<const Index> locked) {
  const Index m = y.size();
  require_structure(X_Fai, m, max_steps, limit, locked);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!y.allFinite()) return {MatrixXd::Constant(1, m, nan), VectorXd::Constant(1, nan)};
  VectorXd b(m);
  const double phi = combined_index(X_Fai, y, b);
  if (!std::isfinite(phi)) return {MatrixXd::Constant(1, m, nan), VectorXd::Constant(1, nan)};
  // A normal sample costs this one product: no path, no model, no workspace.
  if (!(phi > limit)) return {MatrixXd::Zero(1, m), VectorXd::Constant(1, phi)};
  return lars_above_limit(X_Fai, b, max_steps, limit, locked);
}

}  // namespace recon
