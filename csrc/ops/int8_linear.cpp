// The int8 output head: every weight row read once for all rows of x, the
// rows split over threads.
#include "ops/int8_linear.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include "kernels/kernels.h"
#include "ops/checks.h"

namespace zeb_cpu {

using at::Tensor;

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
  const float* xp = xc.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  // Threads only for work that repays waking them: 64K weights a chunk.
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(k, 1));
  at::parallel_for(0, n, grain, [&](int64_t r0, int64_t r1) { kern.rows_i8(wp, sp, xp, yp, B, k, n, r0, r1); });
  return y;
}

}  // namespace zeb_cpu
