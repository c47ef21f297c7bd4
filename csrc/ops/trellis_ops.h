// The operators that work directly on a packed trellis matrix: expansion to
// fp16, the matrix-vector, the small-batch matrix-matrix and the wide
// product, which the module exports; and the checked, threaded product of a
// quantised layer (ops/layer.h) that the fused layer and the MoE experts run.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

#include "kernels/kernels.h"
#include "ops/layer.h"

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

// A stage of a fused layer's product, checked as the operator of its path
// checks its packed matrix (one-bit matrices only with allow_r1): its words,
// kept alive by *keep, and its bits in *R.
const uint16_t* layer_stage_words(ProductPath path, int64_t B, const at::Tensor& packed, int64_t m, int64_t k,
                                  bool allow_r1, at::Tensor* keep, int* R);

// The smallest run of row blocks worth a thread of its own, for a matrix of
// k columns.
int64_t row_block_grain(int64_t k);

// Both stages of w's product for the B rows of xr into y (layer_product),
// over all row blocks: split over torch's threads in runs of at least `grain`
// row blocks, or all in this thread when grain is 0.  The wide path runs
// here, since its kernel needs scratch of its own in every thread.
void layer_product_all(const Kernels& kern, const QuantLayer& w, ProductPath path, const float* xr, float* y,
                       int64_t B, int64_t grain);

}  // namespace zeb_cpu
