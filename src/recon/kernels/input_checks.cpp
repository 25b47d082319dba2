#include "input_checks.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace recon {
namespace {

// Shortest text that reads back as the same double, as Python's repr does.
std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

std::string size_text(Eigen::Index rows, Eigen::Index cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

std::optional<InputError> check_square_shape(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                             const char* argument) {
  if (matrix.rows() != m || matrix.cols() != m) {
    return InputError{ErrorKind::value, std::string(argument) + " must be " + size_text(m, m) +
                                            " to match the " + std::to_string(m) + " values of Y, got " +
                                            size_text(matrix.rows(), matrix.cols())};
  }
  return std::nullopt;
}

std::optional<InputError> check_square_finite(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                              const char* argument) {
  if (auto error = check_square_shape(matrix, m, argument)) return error;
  // Row by row so that the first bad element reported is the first in reading order.
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = matrix(i, j);
      if (!std::isfinite(value)) {
        return InputError{ErrorKind::value, std::string(argument) + " holds a non-finite value (" +
                                                number_text(value) + ") at row " + std::to_string(i) +
                                                ", column " + std::to_string(j)};
      }
    }
  }
  return std::nullopt;
}

std::optional<InputError> check_vector_finite(const Eigen::Ref<const Eigen::VectorXd>& vector,
                                              const char* argument) {
  for (Eigen::Index i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return InputError{ErrorKind::value, std::string(argument) + " holds a non-finite value (" +
                                              number_text(vector[i]) + ") at position " + std::to_string(i)};
    }
  }
  return std::nullopt;
}

std::optional<InputError> check_max_steps(long max_steps) {
  if (max_steps < 1) {
    return InputError{ErrorKind::value, "max_steps must be an integer >= 1, got " + std::to_string(max_steps)};
  }
  return std::nullopt;
}

std::optional<InputError> check_limit(double limit, const char* argument) {
  if (!std::isfinite(limit) || !(limit > 0.0)) {
    return InputError{ErrorKind::value,
                      std::string(argument) + " must be a finite positive number, got " + number_text(limit)};
  }
  return std::nullopt;
}

std::optional<InputError> check_positions(std::span<const Eigen::Index> positions, Eigen::Index m,
                                          const char* argument) {
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const Eigen::Index p = positions[k];
    if (p < 0 || p >= m) {
      return InputError{ErrorKind::index, std::string(argument) + "[" + std::to_string(k) + "] is " +
                                              std::to_string(p) + ", not a position of the " +
                                              std::to_string(m) + " variables (0 to " +
                                              std::to_string(m - 1) + ")"};
    }
  }
  return std::nullopt;
}

std::optional<InputError> check_lars_inputs(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai, Eigen::Index m,
                                            long max_steps, double limit) {
  if (auto error = check_square_finite(X_Fai, m, "X_Fai")) return error;
  if (auto error = check_square_finite(D_Fai, m, "D_Fai")) return error;
  if (auto error = check_square_finite(DIAG_Fai, m, "DIAG_Fai")) return error;
  if (auto error = check_max_steps(max_steps)) return error;
  return check_limit(limit, "limit");
}

}  // namespace recon
