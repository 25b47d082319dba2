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
#pragma once

#include <Eigen/Core>
#include <span>

namespace recon {

struct LarsAnswer {
  // One row per point of the path, m columns, in standardised units: row 0 is
  // zero, then one row where each variable entered, then the row where the
  // path ended (not repeated when it ends on an entry point).
  Eigen::MatrixXd beta;
  // φ(y − row) for each row of beta.
  Eigen::VectorXd phi;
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
// steps; storage is taken once per call.
LarsAnswer lars(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai, const Eigen::Ref<const Eigen::VectorXd>& y,
                long max_steps, double limit, std::span<const Eigen::Index> locked);

}  // namespace recon
