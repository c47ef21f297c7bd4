// One quantised linear layer over raw pointers:
//   y = su * H_m(wscale W H_k(sv * x) + wscale2 W2 H_k(sv * x)),
// H the block-diagonal Hadamard transforms of the meta tables, W2 the
// optional second stage.  The fused layer, the MoE experts and the decode
// step all compute it with these functions, each with its own threading: the
// transforms work on a range of rows, the product on a range of row blocks,
// and none of them allocates, checks or reaches torch's dispatcher, so that
// the decode step can call them inside its one parallel region.  The callers
// have checked every pointer against the shapes.
#pragma once

#include <cstdint>

#include "kernels/kernels.h"
#include "ops/hadamard.h"

namespace zeb_cpu {

struct QuantLayer {
  int64_t m = 0, k = 0;  // output and input widths
  const uint16_t* packed = nullptr;
  int R = 0;
  const uint16_t* packed2 = nullptr;  // second stage, or null
  int R2 = 0;
  float wscale = 0.0f, wscale2 = 0.0f;
  const float* sv = nullptr;
  const float* su = nullptr;
  const int32_t* meta_n = nullptr;
  int64_t blocks_n = 0;
  const int32_t* meta_m = nullptr;
  int64_t blocks_m = 0;
};

// The product a batch takes: one row the matrix-vector kernel, up to `limit`
// rows the matrix-matrix kernel, more rows the wide product, which decodes
// each row block of the matrix once for all rows.
enum ProductPath { PATH_MATVEC, PATH_MATMUL, PATH_WIDE };

inline ProductPath product_path(int64_t B, int64_t limit) {
  return B == 1 ? PATH_MATVEC : B <= limit ? PATH_MATMUL : PATH_WIDE;
}

// xr = H_k(sv * x) for the rows [b0, b1) of x and xr (row stride k; xr may be x).
inline void layer_input(const QuantLayer& w, const float* x, float* xr, int64_t b0, int64_t b1) {
  if (b1 <= b0) return;
  for (int64_t b = b0; b < b1; ++b) {
    for (int64_t i = 0; i < w.k; ++i) xr[b * w.k + i] = x[b * w.k + i] * w.sv[i];
  }
  blockdiag_fht_rows(xr + b0 * w.k, b1 - b0, w.k, w.meta_n, w.blocks_n);
}

// y = wscale W xr (+ wscale2 W2 xr) for the B rows of xr (B x k) into y
// (B x m), the output rows of the row blocks [blk0, blk1) only, by the
// matrix-vector (B = 1) or matrix-matrix (B <= 8) kernel.  Every output row
// gets its second stage right after its first: the blocks are independent.
inline void layer_product(const Kernels& kern, const QuantLayer& w, ProductPath path, const float* xr, float* y,
                          int64_t B, int64_t blk0, int64_t blk1) {
  if (path == PATH_MATVEC) {
    kern.matvec(w.packed, xr, y, w.m, w.k, w.R, w.wscale, false, blk0, blk1);
    if (w.packed2 != nullptr) kern.matvec(w.packed2, xr, y, w.m, w.k, w.R2, w.wscale2, true, blk0, blk1);
  } else {
    kern.matmul(w.packed, xr, y, B, w.m, w.k, w.R, w.wscale, false, blk0, blk1);
    if (w.packed2 != nullptr) kern.matmul(w.packed2, xr, y, B, w.m, w.k, w.R2, w.wscale2, true, blk0, blk1);
  }
}

// y = su * H_m(y) in place for the rows [b0, b1) of y (row stride m).
inline void layer_output(const QuantLayer& w, float* y, int64_t b0, int64_t b1) {
  if (b1 <= b0) return;
  blockdiag_fht_rows(y + b0 * w.m, b1 - b0, w.m, w.meta_m, w.blocks_m);
  for (int64_t b = b0; b < b1; ++b) {
    for (int64_t i = 0; i < w.m; ++i) y[b * w.m + i] *= w.su[i];
  }
}

}  // namespace zeb_cpu
