// The fused linear layer.  Up to the batch limit the packed matrices are
// decoded on the fly by the matrix-vector and matrix-matrix kernels; above it
// by the wide product, which decodes each row block once for all rows.
#include "ops/fused_linear.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <c10/util/Optional.h>

#include "kernels/kernels.h"
#include "ops/checks.h"
#include "ops/hadamard.h"
#include "ops/layer.h"
#include "ops/trellis_ops.h"

namespace zeb_cpu {

using at::Tensor;

namespace {

// The element-wise work around the product (sign vectors, transforms) is split
// over torch's threads by rows, in runs of at least this many elements: a
// single token's row stays in the calling thread.
constexpr int64_t kMinElementsPerThread = 16384;

template <class Fn>
void for_rows(int64_t rows, int64_t n, const Fn& fn) {
  at::parallel_for(0, rows, std::max<int64_t>(1, kMinElementsPerThread / std::max<int64_t>(n, 1)), fn);
}

Tensor fused_linear_impl(const Tensor& x2d, const Tensor& sv, const Tensor& su, const Tensor& packed,
                         const c10::optional<Tensor>& packed2, double inv_rs2, const Tensor& meta_n,
                         const Tensor& meta_m, double wscale, int64_t in_features,
                         int64_t out_features, int64_t n_pad, int64_t m_pad) {
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features, "trellis layers are unpadded; got n_pad ",
              n_pad, " != in ", in_features, " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0), "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  // Beyond the checks above: the input width must be the layer's (a width of 1
  // would otherwise broadcast against sv), the sign vectors must be on the CPU
  // (an in-place multiply by a tensor of another device can be a silent no-op),
  // and the meta tables must describe blocks inside rows of n_pad and m_pad
  // elements.
  TORCH_CHECK(x2d.size(1) == in_features, "x must be (B, in_features): got width ", x2d.size(1),
              " for in_features ", in_features);
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(), "sv and su must be CPU tensors");
  check_meta_table(meta_n, n_pad, "blocks_n_meta");
  check_meta_table(meta_m, m_pad, "blocks_m_meta");
  init_lut();
  const int64_t B = x2d.size(0);

  // xr = H_n(x * sv) in fp32.  fp32 inputs are read where they are; any other
  // type is converted by the tensor library first.
  const Tensor xf = plain_contiguous(x2d.to(at::kFloat));
  const Tensor svf = plain_contiguous(sv.reshape({-1}).to(at::kFloat));
  const Tensor mn = plain_contiguous(meta_n);
  QuantLayer w;
  w.m = m_pad;
  w.k = n_pad;
  w.sv = svf.data_ptr<float>();
  w.meta_n = mn.data_ptr<int32_t>();
  w.blocks_n = mn.size(0);
  Tensor xr = at::empty({B, n_pad}, at::TensorOptions().dtype(at::kFloat));
  const float* xp = xf.data_ptr<float>();
  float* const xrw = xr.data_ptr<float>();
  for_rows(B, n_pad, [&](int64_t b0, int64_t b1) { layer_input(w, xp, xrw, b0, b1); });

  // The product, by the path the batch size chooses; a second stage adds
  // into the first stage's output.
  const ProductPath path = product_path(B, batch_max());
  Tensor y = at::empty({B, m_pad}, at::TensorOptions().dtype(at::kFloat));
  Tensor words, words2;
  w.packed = layer_stage_words(path, B, packed, m_pad, n_pad, false, &words, &w.R);
  w.wscale = static_cast<float>(wscale);
  if (has_s2) {
    w.packed2 = layer_stage_words(path, B, *packed2, m_pad, n_pad, true, &words2, &w.R2);
    w.wscale2 = static_cast<float>(wscale * inv_rs2);
  }
  float* yp = y.data_ptr<float>();
  layer_product_all(active(), w, path, xrw, yp, B, path == PATH_WIDE ? 1 : row_block_grain(n_pad));

  const Tensor mm = plain_contiguous(meta_m);
  const Tensor suf = plain_contiguous(su.reshape({-1}).to(at::kFloat));
  w.su = suf.data_ptr<float>();
  w.meta_m = mm.data_ptr<int32_t>();
  w.blocks_m = mm.size(0);
  for_rows(B, m_pad, [&](int64_t b0, int64_t b1) { layer_output(w, yp, b0, b1); });
  return y;
}

}  // namespace

Tensor fused_linear_trellis_3inst_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                      const Tensor& packed, const Tensor& meta_n, const Tensor& meta_m,
                                      double wscale, int64_t in_features, int64_t out_features,
                                      int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, c10::nullopt, 0.0, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

Tensor fused_linear_trellis_3inst_rvq2_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                           const Tensor& packed, const Tensor& packed2,
                                           const Tensor& meta_n, const Tensor& meta_m, double wscale,
                                           double inv_resid_scale2, int64_t in_features,
                                           int64_t out_features, int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

}  // namespace zeb_cpu
