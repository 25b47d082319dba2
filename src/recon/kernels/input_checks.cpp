/*
 * Checks matrices, vectors, scalars and positions, and returns either nothing or an InputError
 * whose message names the argument and what is wrong with it. Finiteness is decided in two stages:
 * a fast scan that only answers yes or no, then, on a no, an element by element search for the
 * first bad value to quote. The combined Lars checks chain the single ones and stop at the first
 * failure, so their order decides which error a caller sees. Shape is tested before any element is
 * read, because the search indexes up to m in both directions.
 */
#include "recon/kernels/input_checks.hpp"

#include <cmath>
#include <cstdio>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif
#include <cstdlib>
#include <string>

namespace recon {
namespace {

// Shortest text that reads back as the same double, as Python's repr does.
std::string number_text(double value) {
  // NaN has to be caught before the loop below, where it would never compare equal to itself;
  // spelling it here also avoids a printf result such as "-nan".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  // Seventeen significant digits identify every double, so the loop ends with an exact text at the
  // latest there. 0.1 stops at one digit, while 0.1 + 0.2 needs all seventeen and gives
  // 0.30000000000000004.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// x·0 is 0 for every finite x and NaN for ±inf and NaN, so a sum of x·0
// tells whether all elements are finite.  Eight independent partial sums let
// the compiler vectorise the loop without reassociating a single sum.  These
// scans run at every call of a routine from Python, over m x m matrices, so
// on processors that have them the loop uses AVX2's fused multiply-add: one
// instruction per four elements instead of a multiply and an add per two.
void accumulate_zeroed_portable(const double* data, Eigen::Index n, double (&partial)[8]) {
  double sums[8] = {};  // local, so that the stores cannot alias `data`
  Eigen::Index k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int t = 0; t < 8; ++t) sums[t] += data[k + t] * 0.0;
  }
  // The last n mod 8 elements may all go to one sum: the result is only tested for NaN, so it does
  // not matter which sum receives it.
  for (; k < n; ++k) sums[0] += data[k] * 0.0;
  for (int t = 0; t < 8; ++t) partial[t] += sums[t];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RECON_FAST_FINITENESS_SCAN 1
// The attribute enables AVX2 and FMA for this function alone, so the rest of the file still runs
// on older processors. Call it only after has_avx2_fma() returned true; elsewhere it would stop on
// an illegal instruction.
__attribute__((target("avx2,fma"))) void accumulate_zeroed_avx2(const double* data, Eigen::Index n,
                                                                double (&partial)[8]) {
  // Eight chains of four: enough independent multiply-adds to cover their latency.
  const __m256d zero = _mm256_setzero_pd();
  __m256d acc[8];
  for (__m256d& a : acc) a = _mm256_setzero_pd();
  Eigen::Index k = 0;
  // For n = 39 this loop takes elements 0 to 31, the next one 32 to 35, and the scalar loop after
  // the reduction takes 36 to 38. Loads are unaligned because a column may start at any double.
  for (; k + 32 <= n; k += 32) {
    for (int t = 0; t < 8; ++t) acc[t] = _mm256_fmadd_pd(_mm256_loadu_pd(data + k + 4 * t), zero, acc[t]);
  }
  for (; k + 4 <= n; k += 4) acc[0] = _mm256_fmadd_pd(_mm256_loadu_pd(data + k), zero, acc[0]);
  for (int t = 1; t < 8; ++t) acc[0] = _mm256_add_pd(acc[0], acc[t]);
  double sums[4];
  _mm256_storeu_pd(sums, acc[0]);
  for (; k < n; ++k) sums[0] += data[k] * 0.0;
  // Only the first four partial sums are touched here; the other four keep the caller's values,
  // which total() adds in as well.
  for (int t = 0; t < 4; ++t) partial[t] += sums[t];
}

// The processor is queried once, at the first call, and the answer is kept, since the scans ask at
// every column or block.
bool has_avx2_fma() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}
#endif

void accumulate_zeroed(const double* data, Eigen::Index n, double (&partial)[8]) {
#ifdef RECON_FAST_FINITENESS_SCAN
  if (has_avx2_fma()) return accumulate_zeroed_avx2(data, n, partial);
#endif
  accumulate_zeroed_portable(data, n, partial);
}

// Each partial sum is either zero or NaN, and NaN survives addition, so one bad element anywhere
// makes the total NaN.
double total(const double (&partial)[8]) {
  double sum = 0.0;
  for (double p : partial) sum += p;
  return sum;
}

bool all_finite(const Eigen::Ref<const Eigen::MatrixXd>& matrix) {
  double partial[8] = {};
  // With a larger outer stride, as in a block of a bigger matrix, the gaps between columns hold
  // elements that are not part of this one and must not be scanned.
  if (matrix.outerStride() == matrix.rows()) {  // contiguous: one scan, not one per column
    accumulate_zeroed(matrix.data(), matrix.size(), partial);
  } else {
    for (Eigen::Index j = 0; j < matrix.cols(); ++j)
      accumulate_zeroed(matrix.col(j).data(), matrix.rows(), partial);
  }
  // The test relies on IEEE arithmetic: options such as -ffast-math allow x·0 to be folded to 0
  // and isnan to false, and every matrix would then pass. An empty matrix sums to zero and counts
  // as finite.
  return !std::isnan(total(partial));
}

bool all_finite(const Eigen::Ref<const Eigen::VectorXd>& vector) {
  double partial[8] = {};
  accumulate_zeroed(vector.data(), vector.size(), partial);
  return !std::isnan(total(partial));
}

std::string size_text(Eigen::Index rows, Eigen::Index cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

std::optional<InputError> check_square_shape(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                             const char* argument, Layout layout) {
  // The required shape is square, so the test is the same for a view and its transpose; only the
  // reported sizes need swapping. A 3 x 5 argument viewed as 5 x 3 is reported as 3 x 5.
  if (matrix.rows() != m || matrix.cols() != m) {
    const bool swap = layout == Layout::transposed;
    return InputError{ErrorKind::value, std::string(argument) + " must be " + size_text(m, m) +
                                            " to match the " + std::to_string(m) + " values of Y, got " +
                                            size_text(swap ? matrix.cols() : matrix.rows(),
                                                      swap ? matrix.rows() : matrix.cols())};
  }
  return std::nullopt;
}

std::optional<InputError> check_square_finite(const Eigen::Ref<const Eigen::MatrixXd>& matrix, Eigen::Index m,
                                              const char* argument, Layout layout) {
  if (auto error = check_square_shape(matrix, m, argument, layout)) return error;
  if (all_finite(matrix)) return std::nullopt;  // the common case
  // Report the first bad element in the argument's reading order (row by row).
  const bool swap = layout == Layout::transposed;
  // Reached only after the scan found a bad element, so the slow row-wise walk over column-major
  // storage costs nothing on good input.
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = swap ? matrix(j, i) : matrix(i, j);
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
  if (all_finite(vector)) return std::nullopt;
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
    return InputError{ErrorKind::value,
                      "max_steps must be an integer >= 1, got " + std::to_string(max_steps)};
  }
  return std::nullopt;
}

std::optional<InputError> check_limit(double limit, const char* argument) {
  // Zero is refused along with negative values, infinities and NaN.
  if (!std::isfinite(limit) || !(limit > 0.0)) {
    return InputError{ErrorKind::value,
                      std::string(argument) + " must be a finite positive number, got " + number_text(limit)};
  }
  return std::nullopt;
}

std::optional<InputError> check_positions(std::span<const Eigen::Index> positions, Eigen::Index m,
                                          const char* argument) {
  // Negative positions are errors, not counted from the end as in Python, and duplicates pass.
  // With m = 5 and positions {1, 5}, the message names element [1] with value 5 and the range 0 to
  // 4.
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

namespace {

// What the Lars checks do after X_Fai, in the order of the arguments.
std::optional<InputError> check_lars_inputs_after_factor(const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
                                                         const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai,
                                                         Eigen::Index m, long max_steps, double limit,
                                                         Layout D_Fai_layout, Layout DIAG_Fai_layout) {
  if (auto error = check_square_finite(D_Fai, m, "D_Fai", D_Fai_layout)) return error;
  if (auto error = check_square_finite(DIAG_Fai, m, "DIAG_Fai", DIAG_Fai_layout)) return error;
  if (auto error = check_max_steps(max_steps)) return error;
  return check_limit(limit, "limit");
}

}  // namespace

std::optional<InputError> check_lars_inputs(const Eigen::Ref<const Eigen::MatrixXd>& X_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
                                            const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai, Eigen::Index m,
                                            long max_steps, double limit, Layout D_Fai_layout,
                                            Layout DIAG_Fai_layout) {
  if (auto error = check_square_finite(X_Fai, m, "X_Fai")) return error;
  return check_lars_inputs_after_factor(D_Fai, DIAG_Fai, m, max_steps, limit, D_Fai_layout, DIAG_Fai_layout);
}

// A NaN or infinity in X_Fai passes through here unreported, so the caller must already have ruled
// it out; what is saved is one scan over m x m elements.
std::optional<InputError> check_lars_inputs_of_finite_factor(
    const Eigen::Ref<const Eigen::MatrixXd>& X_Fai, const Eigen::Ref<const Eigen::MatrixXd>& D_Fai,
    const Eigen::Ref<const Eigen::MatrixXd>& DIAG_Fai, Eigen::Index m, long max_steps, double limit,
    Layout D_Fai_layout, Layout DIAG_Fai_layout) {
  if (auto error = check_square_shape(X_Fai, m, "X_Fai")) return error;
  return check_lars_inputs_after_factor(D_Fai, DIAG_Fai, m, max_steps, limit, D_Fai_layout, DIAG_Fai_layout);
}

}  // namespace recon
