// The int8 output head: every weight row read once for all rows of x, the
// rows split over threads.  The activations are rounded to 14-bit integers
// per row, which keeps the logits within a few parts in 10^5 of the float
// product while the products sum exactly (and fast) in integers.
#include "ops/int8_linear.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include "kernels/kernels.h"
#include "ops/checks.h"

namespace zeb_cpu {

using at::Tensor;

void round_head_activations(const float* x, int64_t B, int64_t k, int16_t* xq, float* x_scale) {
  for (int64_t b = 0; b < B; ++b) {
    const float* row = x + b * k;
    float top = 0.0f;
    bool finite = true;
    for (int64_t c = 0; c < k; ++c) {
      finite = finite && std::isfinite(row[c]);
      top = std::max(top, std::fabs(row[c]));
    }
    int16_t* q = xq + b * k;
    if (!finite || top == 0.0f) {
      for (int64_t c = 0; c < k; ++c) q[c] = 0;
      x_scale[b] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const float levels = float(kHeadActLevels);
    const float inv = levels / top;
    for (int64_t c = 0; c < k; ++c) {
      const float v = std::nearbyint(row[c] * inv);
      q[c] = int16_t(std::min(levels, std::max(-levels, v)));
    }
    x_scale[b] = top / levels;
  }
}

Tensor int8_linear_cpu(const Tensor& x, const Tensor& weight, const Tensor& scale) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat && x.dim() == 2,
              "int8_linear: x must be a CPU float32 (B, k) tensor");
  TORCH_CHECK(weight.device().is_cpu() && weight.scalar_type() == at::kChar && weight.dim() == 2,
              "int8_linear: weight must be a CPU int8 (n, k) tensor");
  TORCH_CHECK(x.size(1) == weight.size(1), "int8_linear: x has ", x.size(1), " columns, weight ", weight.size(1));
  TORCH_CHECK(scale.device().is_cpu() && scale.scalar_type() == at::kFloat && scale.dim() == 1 &&
                  scale.size(0) == weight.size(0),
              "int8_linear: scale must be a CPU float32 tensor of ", weight.size(0), " elements");
  const Tensor xc = plain_contiguous(x), wc = plain_contiguous(weight), sc = plain_contiguous(scale);
  const int64_t B = x.size(0), k = x.size(1), n = weight.size(0);
  Tensor y = at::empty({B, n}, at::TensorOptions().dtype(at::kFloat));
  if (B == 0 || n == 0) return y;
  const Kernels& kern = active();
  const int8_t* wp = wc.data_ptr<int8_t>();
  const float* sp = sc.data_ptr<float>();
  std::vector<int16_t> xq(static_cast<size_t>(B * k));
  std::vector<float> xs(static_cast<size_t>(B));
  round_head_activations(xc.data_ptr<float>(), B, k, xq.data(), xs.data());
  float* yp = y.data_ptr<float>();
  // Threads only for work that repays waking them: 64K weights a chunk.
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(k, 1));
  at::parallel_for(0, n, grain,
                   [&](int64_t r0, int64_t r1) { kern.rows_i8(wp, sp, xq.data(), xs.data(), yp, B, k, n, r0, r1); });
  return y;
}

}  // namespace zeb_cpu
