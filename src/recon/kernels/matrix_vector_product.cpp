#include "matrix_vector_product.hpp"

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(EIGEN_VECTORIZE_AVX) && \
    !defined(EIGEN_VECTORIZE_FMA)
#include <immintrin.h>
#define RECON_AVX_PRODUCT 1
#endif

namespace recon {
namespace {

using Eigen::Index;

#ifdef RECON_AVX_PRODUCT
// P packets of four rows, i.e. 4P chains side by side.  Target "avx" alone:
// without FMA in the instruction set the compiler cannot fuse a multiply and
// an add either.
template <int P>
__attribute__((target("avx"))) inline void row_chunk(const double* A, Index stride, Index cols,
                                                     const double* x, double* b) {
  __m256d c[P];
  for (__m256d& ck : c) ck = _mm256_setzero_pd();
  for (Index j = 0; j < cols; ++j) {
    const __m256d xj = _mm256_broadcast_sd(x + j);
    const double* column = A + j * stride;
    for (int k = 0; k < P; ++k)
      c[k] = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(column + 4 * k), xj), c[k]);
  }
  // b = c + 0, as Eigen adds each chain to the zeroed answer (a -0 sum becomes +0).
  const __m256d zero = _mm256_setzero_pd();
  for (int k = 0; k < P; ++k) _mm256_storeu_pd(b + 4 * k, _mm256_add_pd(c[k], zero));
}

__attribute__((target("avx"))) void product_avx(const double* A, Index stride, Index rows, Index cols,
                                                const double* x, double* b) {
  Index i = 0;
  // Up to eight packets at a time: enough independent sums to cover the latency of an add.
  while (i + 4 <= rows) {
    const Index packets = std::min<Index>(8, (rows - i) / 4);
    const double* rows_of_A = A + i;
    switch (packets) {
      case 8:
        row_chunk<8>(rows_of_A, stride, cols, x, b + i);
        break;
      case 7:
        row_chunk<7>(rows_of_A, stride, cols, x, b + i);
        break;
      case 6:
        row_chunk<6>(rows_of_A, stride, cols, x, b + i);
        break;
      case 5:
        row_chunk<5>(rows_of_A, stride, cols, x, b + i);
        break;
      case 4:
        row_chunk<4>(rows_of_A, stride, cols, x, b + i);
        break;
      case 3:
        row_chunk<3>(rows_of_A, stride, cols, x, b + i);
        break;
      case 2:
        row_chunk<2>(rows_of_A, stride, cols, x, b + i);
        break;
      default:
        row_chunk<1>(rows_of_A, stride, cols, x, b + i);
        break;
    }
    i += 4 * packets;
  }
  for (; i < rows; ++i) {
    double c = 0.0;
    for (Index j = 0; j < cols; ++j) c = c + A[j * stride + i] * x[j];
    b[i] = c + 0.0;
  }
}

bool has_avx() {
  static const bool supported = __builtin_cpu_supports("avx");
  return supported;
}
#endif

}  // namespace

void matrix_vector_product(const Eigen::Ref<const Eigen::MatrixXd>& A,
                           const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::Ref<Eigen::VectorXd> b) {
#ifdef RECON_AVX_PRODUCT
  // Where this is faster and the chains are Eigen's: from 16 rows (a single
  // row is a dot product in Eigen, summed in another order) and below 128
  // columns (from there Eigen splits the chains into blocks of columns).
  if (has_avx() && A.rows() >= 16 && A.cols() > 0 && A.cols() < 128) {
    return product_avx(A.data(), A.outerStride(), A.rows(), A.cols(), x.data(), b.data());
  }
#endif
  b.noalias() = A * x;
}

}  // namespace recon
