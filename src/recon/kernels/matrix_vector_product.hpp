// b = A x, to the bit as Eigen's own product gives it in this build, faster.
//
// Below 128 columns, Eigen's matrix-vector product forms every element of b
// as one chain: c = 0, then c = c + A_ij x_j for j = 0, 1, ..., each product
// and sum rounded on its own, and b_i = c + 0.  Built for the baseline x86-64
// (SSE2), it runs two chains per instruction; on processors with AVX this
// file runs the very same chains four per instruction, so each element gets
// the same roundings in the same order and the answer is the same to the
// bit, while the product costs about 60 % (0.12 µs against 0.20 µs at
// 52 x 52).  Other shapes keep Eigen's product.  A fused multiply-add would round once
// instead of twice, which is why no FMA instruction is used, and why Eigen's
// product is kept wherever Eigen itself vectorises otherwise.
#pragma once

#include <Eigen/Core>

namespace recon {

// A is rows x cols, x has cols values and b rows.
void matrix_vector_product(const Eigen::Ref<const Eigen::MatrixXd>& A,
                           const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::Ref<Eigen::VectorXd> b);

}  // namespace recon
