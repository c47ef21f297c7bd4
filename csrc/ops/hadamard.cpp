// The block-diagonal fast Walsh-Hadamard transform over rows, the check of
// the meta tables that describe its blocks, and its Python entry.
#include "ops/hadamard.h"

#include "ops/checks.h"

#include <cmath>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

namespace zeb_cpu {

void fht_inplace(float* x, int64_t n) {
  if (n <= 0) return;
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i0 = 0; i0 < n; i0 += 2 * h) {
      // Independent butterflies over contiguous elements: this loop vectorises.
      for (int64_t j = i0; j < i0 + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  const float r = static_cast<float>(std::sqrt(static_cast<double>(n)));
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / r;
}

void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    for (int64_t b = 0; b < nblocks; ++b) {
      const int64_t offset = meta[4 * b];
      const int64_t bs = meta[4 * b + 1];
      fht_inplace(row + offset, bs);
    }
  }
}

void check_meta_table(const at::Tensor& meta, int64_t n, const char* name) {
  TORCH_CHECK(meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4 &&
                  meta.device().is_cpu(),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  const at::Tensor mc = plain_contiguous(meta);
  const int32_t* p = mc.data_ptr<int32_t>();
  for (int64_t b = 0; b < mc.size(0); ++b) {
    const int64_t offset = p[4 * b];
    const int64_t bs = p[4 * b + 1];
    TORCH_CHECK(bs > 0 && (bs & (bs - 1)) == 0, name, ": block ", b, " has size ", bs,
                ", which is not a power of two");
    TORCH_CHECK(offset >= 0 && offset + bs <= n, name, ": block ", b, " (offset ", offset,
                ", size ", bs, ") does not fit in a row of ", n, " elements");
  }
}

at::Tensor blockdiag_fht_cpu(const at::Tensor& x, const at::Tensor& meta) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  check_meta_table(meta, x.size(1), "meta");
  at::Tensor out = plain_contiguous(x).clone();
  const at::Tensor mc = plain_contiguous(meta);
  blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1), mc.data_ptr<int32_t>(),
                     mc.size(0));
  return out;
}

}  // namespace zeb_cpu
