// The fused quantised linear layer: sign vector, block-diagonal Hadamard
// transform, trellis product (one or two stages), output transform and sign
// vector, in one call.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace zeb_cpu {

at::Tensor fused_linear_trellis_3inst_cpu(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                                          const at::Tensor& packed, const at::Tensor& meta_n,
                                          const at::Tensor& meta_m, double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad, int64_t m_pad);

at::Tensor fused_linear_trellis_3inst_rvq2_cpu(const at::Tensor& x2d, const at::Tensor& sv,
                                               const at::Tensor& su, const at::Tensor& packed,
                                               const at::Tensor& packed2, const at::Tensor& meta_n,
                                               const at::Tensor& meta_m, double wscale,
                                               double inv_resid_scale2, int64_t in_features,
                                               int64_t out_features, int64_t n_pad, int64_t m_pad);

}  // namespace zeb_cpu
