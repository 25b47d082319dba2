#include "recon/kernels/reconstruction.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "recon/kernels/growing_cholesky.hpp"
#include "recon/kernels/input_checks.hpp"

namespace recon {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A set counts as reaching the limit when φ_S <= limit · (1 + kLimitSlack):
// the least-angle estimate ends exactly on the limit, and its candidates must
// not fail the test by a rounding error.
constexpr double kLimitSlack = 1e-9;

// A variable adds nothing to a set when its pivot in the Cholesky factor of
// M_SS is at most this many c·ε times its own diagonal element: it is then,
// within rounding, a combination of the variables already in the set.
constexpr double kPivotFactor = 100.0;

// Eigenvalues of M_SS at most this many s·ε times the largest are treated as
// zero by the minimum-norm solution.
constexpr double kRankFactor = 100.0;

// A block whose Cholesky pivots all exceed this share of its largest diagonal
// element is regular beyond doubt (condition below about 1e8), so its unique
// solution is taken from the factor; the eigen-decomposition, many times
// dearer, is kept for blocks that may be singular.
constexpr double kRegularPivotShare = 1e-8;

// A bound prunes a branch only when it exceeds the threshold (or the best
// index found) by this share of yᵀMy, the scale of every φ_S's rounding:
// the bound and the sets below it add the same candidates in other orders.
constexpr double kBoundMargin = 1e-9;

// The panel width of Eigen's triangular solve, whose order of operations the
// subset search's cached solves repeat (SubsetSearch::add_member).
constexpr Index kSolvePanel = EIGEN_TUNE_TRIANGULAR_PANEL_WIDTH;

std::vector<Index> sorted_unique(std::span<const Index> positions) {
  std::vector<Index> sorted(positions.begin(), positions.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

void require_structure(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const MatrixXd>& M,
                       std::span<const Index> positions, const char* matrix_name,
                       const char* positions_name) {
  throw_if(check_square_shape(M, y.size(), matrix_name));
  throw_if(check_positions(positions, y.size(), positions_name));
}

// The reconstruction problem restricted to a list of variables: the symmetric
// part of M on them, G, and h = (M_sym y) on them.
struct Restricted {
  MatrixXd G;
  VectorXd h;
  double phi_y;  // yᵀ M y, when asked for
};

// O(m·c) for c variables: only the rows and columns of M on them are read,
// plus one O(m²) product for yᵀMy when the caller needs it.
Restricted restrict_to(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const MatrixXd>& M,
                       const std::vector<Index>& variables, bool with_phi_y) {
  const Index c = static_cast<Index>(variables.size());
  Restricted problem{MatrixXd(c, c), VectorXd(c), with_phi_y ? y.dot(M * y) : 0.0};
  for (Index a = 0; a < c; ++a) {
    const Index i = variables[static_cast<std::size_t>(a)];
    problem.h[a] = 0.5 * (M.row(i).dot(y) + M.col(i).dot(y));
    for (Index b = 0; b < c; ++b) {
      const Index j = variables[static_cast<std::size_t>(b)];
      problem.G(a, b) = 0.5 * (M(i, j) + M(j, i));
    }
  }
  return problem;
}

// f = G⁺ h: the minimum-norm least-squares solution, equal to G⁻¹ h when G
// is regular.  A clearly regular G is solved through its Cholesky factor;
// otherwise through the eigen-decomposition of the symmetric G, dropping the
// eigenvalues that are zero within rounding.
VectorXd minimum_norm_solution(const MatrixXd& G, const VectorXd& h) {
  const Index s = G.rows();
  if (s == 0) return VectorXd(0);
  const Eigen::LLT<MatrixXd> cholesky(G);
  if (cholesky.info() == Eigen::Success) {
    const double floor = kRegularPivotShare * G.diagonal().maxCoeff();
    const auto& L = cholesky.matrixLLT();
    bool regular = floor > 0.0;
    for (Index i = 0; i < s && regular; ++i) regular = L(i, i) * L(i, i) > floor;
    if (regular) return cholesky.solve(h);
  }
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(G);
  if (eigen.info() != Eigen::Success) {
    // Not seen for finite symmetric input; an answer of zeros would be silently wrong.
    throw std::runtime_error("the eigen-decomposition of a reconstruction block did not converge");
  }
  const VectorXd& lambda = eigen.eigenvalues();
  const double floor = kRankFactor * static_cast<double>(s) * kEpsilon * lambda.cwiseAbs().maxCoeff();
  VectorXd coordinates = eigen.eigenvectors().transpose() * h;
  for (Index i = 0; i < lambda.size(); ++i) {
    coordinates[i] = std::abs(lambda[i]) > floor ? coordinates[i] / lambda[i] : 0.0;
  }
  return eigen.eigenvectors() * coordinates;
}

Reconstruction along(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const MatrixXd>& M,
                     std::vector<Index> positions) {
  const Restricted problem = restrict_to(y, M, positions, false);
  const VectorXd f_S = minimum_norm_solution(problem.G, problem.h);
  VectorXd f = VectorXd::Zero(y.size());
  for (std::size_t a = 0; a < positions.size(); ++a) f[positions[a]] = f_S[static_cast<Index>(a)];
  return {true, std::move(f), std::move(positions)};
}

// Search over subsets of the candidates, numbered 0 … c − 1 in ascending
// position.  A set is grown one candidate at a time in a Cholesky factor of
// G restricted to it, carrying v = L⁻¹ h_S, so that φ_S = yᵀMy − |v|² and
// adding a candidate costs one triangular solve: a depth-first walk through
// the sets in lexicographic order shares every prefix's factor among all its
// completions.  Candidates that are combinations of earlier members (pivot
// below the floor) join the set without joining the factor; they leave φ_S
// unchanged, as they do in exact arithmetic.
//
// The walk also keeps, for every candidate still to come, its partial solve
// L⁻¹ G_(S, b) against the current set S: adding a member extends each by
// one element, so a set's index costs O(|S|) instead of a fresh O(|S|²)
// solve.  The elements are formed in the very order of operations of the
// factor's own solve, so every index is the same to the bit as with fresh
// solves, and so is every comparison the answer depends on.
//
// Branch and bound: φ never rises when a candidate is added, so every set
// below a node (its prefix P, completed from candidates a, a + 1, …) has an
// index of at least φ(P ∪ {a, …, c − 1}).  One sweep that adds the later
// candidates to P from the last one down gives that bound for every child a
// of the node at once.  A child whose bound is above the threshold cannot
// hold a set that reaches the limit, and one whose bound is above the best
// set found so far cannot hold a better one; since the bounds grow with a,
// the walk stops at the first such child.  The sets that are walked are
// built by exactly the operations of the full walk, so the answer, tie rule
// included, is the exhaustive one: a bound prunes only with a margin for the
// rounding between the two orders of adding, and not at all when the sweep
// had to leave a collinear candidate out (its φ is then not a true bound).
class SubsetSearch {
 public:
  SubsetSearch(const Restricted& problem, double threshold)
      : G_(problem.G),
        h_(problem.h),
        phi_y_(problem.phi_y),
        threshold_(threshold),
        margin_(kBoundMargin * std::abs(problem.phi_y)),
        c_(problem.G.rows()),
        factor_(c_),
        v_(c_),
        members_(static_cast<std::size_t>(c_)),
        chosen_(static_cast<std::size_t>(c_)),
        cross_(c_),
        solved_(c_, c_),
        scratch_(c_),
        bounds_(c_, c_),
        bound_reliable_(static_cast<std::size_t>(c_ * c_)) {}

  // φ with every candidate in the set.
  double index_with_all() {
    double phi = phi_y_;
    for (Index a = 0; a < c_; ++a) phi = extend(a, phi);
    factor_.truncate(0);
    return phi;
  }

  // The best set of exactly `size` candidates, when it reaches the threshold.
  bool exhaustive(Index size, std::vector<Index>& best) {
    size_ = size;
    best_phi_ = std::numeric_limits<double>::infinity();
    best_.clear();
    descend(0, 0, phi_y_);
    if (!(best_phi_ <= threshold_)) return false;
    best = best_;
    return true;
  }

  // Forward selection from the empty set until the threshold is reached.
  // Each round tries every candidate left from its cached partial solve.
  bool greedy(std::vector<Index>& chosen) {
    chosen.clear();
    factor_.truncate(0);
    std::vector<char> taken(static_cast<std::size_t>(c_), 0);
    double phi = phi_y_;
    while (!(phi <= threshold_)) {
      Index best = -1;
      double best_phi = phi;
      for (Index a = 0; a < c_; ++a) {
        if (taken[static_cast<std::size_t>(a)]) continue;
        const double trial = leaf_index(a, phi);
        if (trial < best_phi) {  // strict: a tie keeps the lower position
          best = a;
          best_phi = trial;
        }
      }
      if (best < 0) return false;  // no candidate lowers the index any further
      phi = add_member(best, phi, 0);
      taken[static_cast<std::size_t>(best)] = 1;
      chosen.push_back(best);
    }
    std::sort(chosen.begin(), chosen.end());
    return true;
  }

 private:
  // Adds candidate a to the set held in the factor; returns the new φ_S.
  // `joined` tells whether a entered the factor (false: collinear, φ unchanged).
  double extend(Index a, double phi, bool* joined = nullptr) {
    const Index k = factor_.size();
    for (Index t = 0; t < k; ++t) cross_[t] = G_(members_[static_cast<std::size_t>(t)], a);
    const double diagonal = G_(a, a);
    const double floor = kPivotFactor * static_cast<double>(c_) * kEpsilon * std::abs(diagonal);
    const bool entered = factor_.append(cross_.head(k), diagonal, floor);
    if (joined != nullptr) *joined = entered;
    if (!entered) return phi;
    const double v = (h_[a] - factor_.off_diagonal_dot(k, v_)) / factor_.pivot(k);
    v_[k] = v;
    members_[static_cast<std::size_t>(k)] = a;
    return phi - v * v;
  }

  // bounds_(depth, a) = φ(P ∪ {a, …, c − 1}) for a = start … c − 1, P the set in the factor.
  void sweep_bounds(Index depth, Index start, double phi) {
    const Index k = factor_.size();
    bool reliable = true;
    for (Index a = c_ - 1; a >= start; --a) {
      bool joined = true;
      phi = extend(a, phi, &joined);
      reliable = reliable && joined;
      bounds_(depth, a) = phi;
      bound_reliable_[static_cast<std::size_t>(depth * c_ + a)] = reliable;
    }
    factor_.truncate(k);
  }

  // Whether no set below child a (at `depth`) can reach the threshold or beat the best set.
  bool pruned(Index depth, Index a) const {
    if (!bound_reliable_[static_cast<std::size_t>(depth * c_ + a)]) return false;
    const double bound = bounds_(depth, a) - margin_;
    return bound > threshold_ || bound > best_phi_;
  }

  // The values by which a candidate joins the set in the factor, from its
  // cached partial solve z (O(k), where a fresh solve is O(k²)), formed in
  // the order extend forms them, so that both give the same bits: the
  // pivot from z's squared norm in aligned storage, and zᵀv summed from the
  // first term on.
  struct Entry {
    bool joins;
    double root, v;
  };
  Entry entry(Index a) {
    const Index k = factor_.size();
    auto z = scratch_.head(k);
    z = solved_.row(a).head(k).transpose();
    const double diagonal = G_(a, a);
    const double pivot = diagonal - z.squaredNorm();
    if (!(pivot > kPivotFactor * static_cast<double>(c_) * kEpsilon * std::abs(diagonal)))
      return {false, 0, 0};
    const double root = std::sqrt(pivot);
    double zv = 0.0;
    for (Index t = 0; t < k; ++t) zv = t == 0 ? z[0] * v_[0] : zv + z[t] * v_[t];
    return {true, root, (h_[a] - zv) / root};
  }

  // φ of the set in the factor with candidate a added.
  double leaf_index(Index a, double phi) {
    const Entry e = entry(a);
    return e.joins ? phi - e.v * e.v : phi;
  }

  // Adds candidate a to the set in the factor, as extend does, and extends
  // the cached solve of the candidates from `first` on by the new row:
  // element k of L⁻¹ G_(S, b) is (G_ab − Σ_t L_kt (L⁻¹ G_(S, b))_t) / L_kk,
  // the terms taken away one by one as forward substitution does.
  double add_member(Index a, double phi, Index first) {
    const Entry e = entry(a);
    if (!e.joins) return phi;
    const Index k = factor_.size();
    const auto z = scratch_.head(k);
    factor_.append_row(z, e.root);
    v_[k] = e.v;
    members_[static_cast<std::size_t>(k)] = a;
    // Forward substitution as the factor's solve runs it: panels of
    // kSolvePanel rows; the terms of each earlier panel summed from zero and
    // taken away at once (its block product), those of the row's own panel
    // taken away one by one, skipping zeros; no division of a zero.
    const Index own_panel = k - k % kSolvePanel;
    for (Index b = first; b < c_; ++b) {
      const auto x = solved_.row(b);
      double value = G_(a, b);
      for (Index q = 0; q < own_panel; q += kSolvePanel) {
        double block = 0.0;
        for (Index t = q; t < q + kSolvePanel; ++t) block += z[t] * x[t];
        value = -block + value;
      }
      for (Index t = own_panel; t < k; ++t)
        if (x[t] != 0.0) value -= x[t] * z[t];
      solved_(b, k) = value != 0.0 ? value / e.root : value;
    }
    return phi - e.v * e.v;
  }

  void descend(Index depth, Index start, double phi) {
    // The children of the last inner level are sets themselves: forming
    // their index costs what bounding them would.
    const bool bounded = depth + 1 < size_;
    if (bounded) sweep_bounds(depth, start, phi);
    for (Index a = start; a <= c_ - (size_ - depth); ++a) {
      if (bounded && pruned(depth, a)) break;  // bounds grow with a: so are all later children
      chosen_[static_cast<std::size_t>(depth)] = a;
      if (!bounded) {
        const double leaf = leaf_index(a, phi);
        if (leaf < best_phi_) {  // strict: the lexicographically first set wins a tie
          best_phi_ = leaf;
          best_.assign(chosen_.begin(), chosen_.begin() + size_);
        }
        continue;
      }
      const Index k = factor_.size();
      descend(depth + 1, a + 1, add_member(a, phi, a + 1));
      factor_.truncate(k);
    }
  }

  const MatrixXd& G_;
  const VectorXd& h_;
  const double phi_y_;
  const double threshold_;
  const double margin_;
  const Index c_;
  GrowingCholesky factor_;
  VectorXd v_;
  std::vector<Index> members_;  // candidate held by each row of the factor
  std::vector<Index> chosen_;   // the set being walked, by depth
  VectorXd cross_;
  // Row b: L⁻¹ G_(S, b) for the set S in the factor, the partial forward
  // solve that every set below the current one extends.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> solved_;
  VectorXd scratch_;
  MatrixXd bounds_;                   // by depth and child
  std::vector<char> bound_reliable_;  // by depth and child
  Index size_ = 0;
  double best_phi_ = 0.0;
  std::vector<Index> best_;
};

// Number of sets of sizes 1 … s of c candidates, in floating point so that
// it cannot overflow for any c.
double sets_up_to(Index c, Index s) {
  double binomial = 1.0, total = 0.0;
  for (Index k = 1; k <= s; ++k) {
    binomial = binomial * static_cast<double>(c - k + 1) / static_cast<double>(k);
    total += binomial;
  }
  return total;
}

}  // namespace

Reconstruction smallest_reconstruction(const Eigen::Ref<const VectorXd>& y,
                                       const Eigen::Ref<const MatrixXd>& M, double limit,
                                       std::span<const Index> candidates, double exhaustive_budget) {
  require_structure(y, M, candidates, "M", "candidates");
  throw_if(check_limit(limit, "limit"));
  const Reconstruction none{false, VectorXd(0), {}};
  const std::vector<Index> positions = sorted_unique(candidates);
  const Index c = static_cast<Index>(positions.size());
  if (c == 0) return none;

  const Restricted problem = restrict_to(y, M, positions, true);
  SubsetSearch search(problem, limit * (1.0 + kLimitSlack));
  // φ never rises when a variable is added, so the full set decides whether
  // any set can reach the limit at all.
  if (!(search.index_with_all() <= limit * (1.0 + kLimitSlack))) return none;

  std::vector<Index> chosen;
  bool found = false;
  for (Index s = 1; s <= c && !found; ++s) {
    if (sets_up_to(c, s) > exhaustive_budget) {
      found = search.greedy(chosen);
      break;
    }
    found = search.exhaustive(s, chosen);
  }
  if (!found) return none;
  std::vector<Index> set;
  set.reserve(chosen.size());
  for (Index a : chosen) set.push_back(positions[static_cast<std::size_t>(a)]);
  return along(y, M, std::move(set));
}

Reconstruction reconstruct_along(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const MatrixXd>& Phi,
                                 std::span<const Index> positions) {
  require_structure(y, Phi, positions, "Phi", "index");
  return along(y, Phi, sorted_unique(positions));
}

}  // namespace recon
