// The output head in int8: y = (x W^T) * scale with one scale per output row.
#pragma once

#include <ATen/core/Tensor.h>

namespace zeb_cpu {

// x (B, k) fp32, weight (n, k) int8, scale (n,) fp32 -> y (B, n) fp32.  Each
// row of y has the bits it has alone (the decode step's head gives the same).
at::Tensor int8_linear_cpu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& scale);

}  // namespace zeb_cpu
