// Fault reconstruction along a set of variables, and the search for the
// smallest set whose reconstruction brings a sample back within its limit.
//
// Alcala and Qin, "Reconstruction-based contribution for process
// monitoring", Automatica 45 (2009); Yue and Qin, "Reconstruction-based fault
// identification using a combined index", Ind. Eng. Chem. Res. 40 (2001);
// Kariwala, Odiowei, Cao and Chen, "A branch and bound method for isolation
// of faulty variables through missing variable analysis", J. Process Control
// 20 (2010).
//
// For an index φ(y) = yᵀ M y and a set S of variables, the reconstruction
// f (zero outside S) minimises φ(y − f):
//
//     f_S = (M_SS)⁺ (M y)_S,      φ_S = yᵀ M y − (M y)_Sᵀ f_S
//
// with the minimum-norm solution when M_SS is singular.  Only the symmetric
// part of M enters an index yᵀ M y, so that is the part used: M and Mᵀ give
// the same answer, which lets a caller pass a row-major matrix as the
// column-major view of its transpose, without a copy.
#pragma once

#include <Eigen/Core>
#include <span>
#include <vector>

namespace recon {

struct Reconstruction {
  bool found;                           // false: no set of candidates reaches the limit
  Eigen::VectorXd f;                    // length m, zero outside positions (empty when !found)
  std::vector<Eigen::Index> positions;  // ascending, without duplicates (empty when !found)
};

// Sets of sizes 1 … s searched exhaustively, at most, before greedy selection.
inline constexpr double kExhaustiveSetBudget = 10000.0;

// The smallest set S of `candidates` (duplicates counted once) with
// φ_S <= limit · (1 + 1e-9), the one with the smallest φ_S among the sets of
// that size (an exact tie goes to the first in lexicographic order), and the
// reconstruction along it.  Sizes are searched exhaustively while the sets of
// sizes 1 … s number at most 10 000 together, then greedy forward selection
// takes over (add the candidate that lowers φ_S most, ties to the lower
// position).  found is false when not even all candidates reach the limit,
// and when there are no candidates.  `exhaustive_budget` is there to measure
// what another budget would cost and change; callers keep the default.
//
// Preconditions: y of length m and finite, M m x m and finite, limit finite
// and positive, candidates in 0 … m − 1 (sizes and positions are verified by
// throwing InputException).
Reconstruction smallest_reconstruction(const Eigen::Ref<const Eigen::VectorXd>& y,
                                       const Eigen::Ref<const Eigen::MatrixXd>& M, double limit,
                                       std::span<const Eigen::Index> candidates,
                                       double exhaustive_budget = kExhaustiveSetBudget);

// The reconstruction along exactly `positions` (sorted, duplicates once) with
// the matrix Phi; an empty set gives f = 0.  found is always true.
Reconstruction reconstruct_along(const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::MatrixXd>& Phi,
                                 std::span<const Eigen::Index> positions);

}  // namespace recon
