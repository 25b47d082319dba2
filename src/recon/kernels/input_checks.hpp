// Validation of the inputs of the recon kernels, as plain values.
//
// The kernels themselves trust their inputs (they run once per sample inside
// quorvel's loop, where the model matrices were checked once per call).  The
// Python binding and quorvel's native path both run these checks first and
// turn an InputError into the Python exception of the same kind, so a bad
// argument is reported with the same words whichever road it took.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <span>

#include "recon/kernels/errors.hpp"

namespace recon {

// How a matrix view relates to the argument it was made from.  A C-ordered
// NumPy array is viewed column-major as its own transpose, without a copy;
// the checks then report rows and columns of the argument, not of the view.
enum class Layout { as_given, transposed };

// The three matrices of Lars must be m x m and finite, max_steps >= 1 and
// limit finite and positive.  D_Fai and DIAG_Fai are checked for shape and
// finiteness only: the path reads X_Fai alone.
std::optional<InputError> check_lars_inputs(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai, Eigen::Index m,
                                            long max_steps, double limit,
                                            Layout D_Fai_layout = Layout::as_given,
                                            Layout DIAG_Fai_layout = Layout::as_given);

// The same checks but X_Fai's finiteness, for a caller that has shown it
// otherwise (a finite sample with a finite combined index, see lars.hpp):
// X_Fai's shape still comes first, so the first bad argument is reported.
std::optional<InputError> check_lars_inputs_of_finite_factor(
    const Eigen::Ref<const Eigen::MatrixXd>& X_Fai, const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
    const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai, Eigen::Index m, long max_steps, double limit,
    Layout D_Fai_layout, Layout DIAG_Fai_layout);

// `matrix` must be m x m, m being the length of Y.
std::optional<InputError> check_square_shape(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                             const char* argument, Layout layout = Layout::as_given);

// `matrix` must be m x m and hold finite values only.
std::optional<InputError> check_square_finite(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                              const char* argument, Layout layout = Layout::as_given);

// Every element of `vector` must be finite.
std::optional<InputError> check_vector_finite(const Eigen::Ref<const Eigen::VectorXd>& vector,
                                              const char* argument);

// The path's step bound must be at least 1.
std::optional<InputError> check_max_steps(long max_steps);

// A control limit must be a finite number above zero.
std::optional<InputError> check_limit(double limit, const char* argument);

// Every position must lie in 0 ... m - 1 (IndexError otherwise).
std::optional<InputError> check_positions(std::span<const Eigen::Index> positions, Eigen::Index m,
                                          const char* argument);

}  // namespace recon
