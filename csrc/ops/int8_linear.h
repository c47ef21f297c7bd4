// The output head in int8: y = (x W^T) * scale with one scale per output row,
// on activations rounded to integers row by row.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace zeb_cpu {

// Rounds each of the B rows of x (k floats) to integers of magnitude at most
// kHeadActLevels on a scale of its own: xq[b][c] = round(x[b][c] * L / m_b)
// with m_b = max_c |x[b][c]|, L = kHeadActLevels, and x_scale[b] = m_b / L.
// An all-zero row has scale 0; a row holding an infinity or NaN has scale NaN
// (its products come out NaN, as a float product would).
void round_head_activations(const float* x, int64_t B, int64_t k, int16_t* xq, float* x_scale);

// x (B, k) fp32, weight (n, k) int8, scale (n,) fp32 -> y (B, n) fp32: the
// products of the int8 weights with x rounded by round_head_activations,
// summed exactly.  Each row of y has the bits it has alone (the decode step's
// head gives the same).
at::Tensor int8_linear_cpu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& scale);

}  // namespace zeb_cpu
