// Least-angle regression path for fault isolation (the "lar" variant:
// variables enter and none leave).
//
// Efron, Hastie, Johnstone and Tibshirani, "Least angle regression", Annals
// of Statistics 32 (2004) 407-499.
//
// For a standardised sample y and the factor A = X_Fai of the combined index
// φ(y) = |A y|², the path regresses b = A y on the columns of A, each scaled
// to unit length, so that the first variable to enter is the one with the
// largest reconstruction-based contribution (Φy)_j² / Φ_jj.  The path stops
// where φ(y − β) reaches `limit`: the last row is the smallest least-angle
// fault estimate that brings the sample back to normal.
//
// The path is walked in Gram form: with Ã the unit-scaled columns and
// G̃ = ÃᵀÃ their Gram matrix, the correlations start as c = D Φ y (D the
// inverse column lengths) and move by G̃ w along a step, so a step costs
// O(m·k) for k active variables instead of a product with the whole factor.
// The columns of G̃ are formed the first time their variable enters and are
// kept by the model, so a caller with one model for many samples forms each
// at most once.
#pragma once

#include <Eigen/Core>
#include <span>
#include <vector>

#include "recon/kernels/growing_cholesky.hpp"

namespace recon {

using LarsRows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct LarsAnswer {
  // One row per point of the path, m columns, in standardised units: row 0 is
  // zero, then one row where each variable entered, then the row where the
  // path ended (not repeated when it ends on an entry point).
  Eigen::MatrixXd beta;
  // φ(y − row) for each row of beta.
  Eigen::VectorXd phi;
};

// What every path over one factor X_Fai shares: the inverse column lengths
// and the columns of the scaled Gram matrix, formed on first use.  Views
// X_Fai, which must outlive the model and stay unchanged.
class LarsModel {
 public:
  explicit LarsModel(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai);
  LarsModel(const LarsModel&) = delete;
  LarsModel& operator=(const LarsModel&) = delete;

  Eigen::Index size() const noexcept { return m_; }
  const Eigen::Ref<const Eigen::MatrixXd>& factor() const noexcept { return X_; }
  // 1 / |column j of X_Fai|, 0 for a zero column (which never enters).
  const Eigen::VectorXd& inverse_norm() const noexcept { return inverse_norm_; }
  // Column j of G̃ = D X_Faiᵀ X_Fai D, formed the first time it is asked for.
  Eigen::Ref<const Eigen::VectorXd> gram_column(Eigen::Index j);

 private:
  const Eigen::Ref<const Eigen::MatrixXd> X_;
  const Eigen::Index m_;
  Eigen::VectorXd inverse_norm_;
  Eigen::MatrixXd gram_;
  std::vector<char> gram_formed_;
  Eigen::VectorXd unit_column_;  // scratch of gram_column
};

// The working storage of a path, sized on first use and reused by later
// paths of the same size: a caller diagnosing many samples allocates it once.
// After lars_path, beta() and phi() hold the answer until the next path.
class LarsWorkspace {
 public:
  Eigen::Ref<const LarsRows> beta() const { return rows_.topRows(n_rows_); }
  Eigen::Ref<const Eigen::VectorXd> phi() const { return phi_.head(n_rows_); }

 private:
  friend class LarsPath;
  friend void lars_path(LarsModel&, const Eigen::Ref<const Eigen::VectorXd>&, long, double,
                        std::span<const Eigen::Index>, LarsWorkspace&, const Eigen::VectorXd*);
  friend LarsAnswer lars_above_limit(const Eigen::Ref<const Eigen::MatrixXd>&,
                                     const Eigen::Ref<const Eigen::VectorXd>&, long, double,
                                     std::span<const Eigen::Index>);
  void prepare(Eigen::Index m, long max_steps);
  void set_single_row(double value, double phi);

  Eigen::Index m_ = -1;
  long max_steps_ = 0;
  std::vector<char> admissible_, active_;
  std::vector<Eigen::Index> order_;
  Eigen::VectorXd sign_, coefficient_, direction_, u_, a_, c_, r_, cross_, residual_at_cut_;
  Eigen::MatrixXd active_columns_, active_gram_;
  GrowingCholesky gram_factor_;
  LarsRows rows_;
  Eigen::VectorXd phi_;
  Eigen::Index n_rows_ = 0;
};

// The path for sample `y` (length m) and factor `X_Fai` (m x m).
//
// - Variables at the positions in `locked`, and those whose column of X_Fai
//   is zero, never enter.
// - Entry: the inactive variable with the largest absolute correlation with
//   the residual; an exact tie goes to the lowest position.  A variable whose
//   scaled column lies, within a rounding tolerance, in the span of the
//   active ones is left out for the rest of the path.
// - The step along the equiangular direction is cut where φ(y − β) = limit;
//   with every admissible variable active the last step goes to their
//   least-squares fit.  The path also ends when the largest correlation is
//   zero within rounding and after `max_steps` steps.
// - When φ(y) <= limit the answer is the single zero row; when y holds a
//   non-finite value (a missing measurement) it is one row of NaN with
//   phi = [NaN].
//
// Preconditions (check_lars_inputs): X_Fai is m x m and finite, max_steps >= 1,
// limit finite and positive, locked positions in 0 … m − 1.  All but the
// finiteness of X_Fai (an O(m²) scan that a caller with one model for many
// samples makes once) are verified here and reported by throwing InputException.
// The work is O(m²) for a sample within the limit and O(m² s) for a path of s
// steps (the Gram columns of the variables that enter).
LarsAnswer lars(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai, const Eigen::Ref<const Eigen::VectorXd>& y,
                long max_steps, double limit, std::span<const Eigen::Index> locked);

// The two halves of `lars`, for a caller that decides between them itself.
//
// combined_index: b = X_Fai y and the combined index φ(y) = |b|², the one
// product a sample within the limit costs (b has length m).  The index is
// non-finite when the index overflows, and when y or X_Fai holds a
// non-finite value: NaN and ±inf survive every product and sum they enter
// (±inf · 0 is NaN), and every element of X_Fai enters one element of b.
// So a finite sample with a finite index shows X_Fai finite, without a scan.
double combined_index(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai,
                      const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::Ref<Eigen::VectorXd> b);
// lars_above_limit: the path of a sample whose finite index is above the
// limit, from the b = X_Fai y that combined_index formed for it.
// Preconditions and structural checks as for `lars`.
LarsAnswer lars_above_limit(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai,
                            const Eigen::Ref<const Eigen::VectorXd>& b, long max_steps, double limit,
                            std::span<const Eigen::Index> locked);

// The same path with a model and a workspace kept over many samples; the
// answer is left in `workspace`.  `Phi_y`, when given, is Φ y = X_Faiᵀ X_Fai y
// as the caller already formed it for the combined index: the path then
// starts its correlations from it instead of a second product.  After the
// one O(m²) product X_Fai y, a path costs O(m·k) per step, plus O(m²) for each
// variable that enters for the first time in the model's life.
void lars_path(LarsModel& model, const Eigen::Ref<const Eigen::VectorXd>& y, long max_steps, double limit,
               std::span<const Eigen::Index> locked, LarsWorkspace& workspace,
               const Eigen::VectorXd* Phi_y = nullptr);

}  // namespace recon
