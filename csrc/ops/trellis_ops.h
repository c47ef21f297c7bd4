// The operators that work directly on a packed trellis matrix: expansion to
// fp16, the matrix-vector and the small-batch matrix-matrix product.  The
// fused linear layer calls them for its products; the module exports them.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

#include "kernels/kernels.h"

namespace zeb_cpu {

// Packed [(m/16)*(k/16), 16*R] int16 matrix to a new fp16 (m, k) matrix.
at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k, bool allow_r1);

// out (+)= wscale * W x; x holds k elements, out m (a new tensor unless given).
at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
                                   c10::optional<at::Tensor> out_opt, bool accum);

// out (+)= wscale * x W^T for x (B, k), 1 <= B <= 8; out (B, m).
at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
                                   c10::optional<at::Tensor> out_opt, bool accum);

// Above the batch limit: out (+)= wscale * x W^T for any number B >= 1 of
// rows of x (B, k), each row block decoded once for all rows (no m x k
// temporary).  Checks the packed matrix as decompression does; allow_r1
// admits one-bit matrices.  out (B, m) is new unless given.
at::Tensor matmul_wide_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
                                        c10::optional<at::Tensor> out_opt, bool accum, bool allow_r1);

// The kernel run behind it, for a caller that has checked everything itself:
// B rows of xp (row stride k) into yp (row stride m), the row blocks split
// over threads when `parallel`, each thread with its own accumulator scratch.
void run_matmul_wide(const Kernels& kern, const uint16_t* pp, const float* xp, float* yp, int64_t B, int64_t m,
                     int64_t k, int R, float wscale, bool accum, bool parallel);

// The products of the fused layer, by the path its batch size chooses: y (B x
// m, contiguous fp32) gets (accum: plus) wscale * x W^T for xr (B x k,
// contiguous fp32), the packed matrix checked as that path's operator checks
// it (one-bit matrices: with accum on the kernel paths, with allow_r1 on the
// wide one).
enum ProductPath { PATH_MATVEC, PATH_MATMUL, PATH_WIDE };
void fused_product(ProductPath path, const float* xr, int64_t B, const at::Tensor& packed, int64_t m, int64_t k,
                   double wscale, float* y, bool accum, bool allow_r1);

}  // namespace zeb_cpu
