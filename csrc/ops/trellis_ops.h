// The operators that work directly on a packed trellis matrix: expansion to
// fp16, the matrix-vector and the small-batch matrix-matrix product.  The
// fused linear layer calls them for its products; the module exports them.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

namespace zeb_cpu {

// Shapes the kernels take: m > 0, k > 0, m % 32 == 0, k % 64 == 0.
bool kernel_supported(int64_t m, int64_t k);

// Packed [(m/16)*(k/16), 16*R] int16 matrix to a new fp16 (m, k) matrix.
at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k, bool allow_r1);

// out (+)= wscale * W x; x holds k elements, out m (a new tensor unless given).
at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
                                   c10::optional<at::Tensor> out_opt, bool accum);

// out (+)= wscale * x W^T for x (B, k), 1 <= B <= 8; out (B, m).
at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
                                   c10::optional<at::Tensor> out_opt, bool accum);

}  // namespace zeb_cpu
