// The block-diagonal fast Walsh-Hadamard transform over rows, the check of
// the meta tables that describe its blocks, and its Python entry.
#include "ops/hadamard.h"

#include "kernels/fht_passes.h"
#include "kernels/kernels.h"
#include "ops/checks.h"

#include <cmath>

#include <emmintrin.h>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

namespace zeb_cpu {

namespace {

// The transform of one block, element by element: the reference form, used
// for blocks shorter than 8.
void fht_scalar(float* x, int64_t n) {
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i0 = 0; i0 < n; i0 += 2 * h) {
      for (int64_t j = i0; j < i0 + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
}

// The same butterflies four lanes at a time (SSE2, part of baseline x86-64),
// arranged so that each element is loaded and stored only a few times: the
// passes h = 1 .. 16 run on 32 elements held in registers, the later ones two
// at a time (radix 4), and the division by sqrt(n) rides on the last store.
// Every output of every pass is still one addition or one subtraction of the
// same two numbers, so the bits are those of fht_scalar; a - b is computed as
// a + (-b) in the first two passes, which IEEE arithmetic makes identical.
inline __m128 butterflies_in_vector(__m128 v) {
  const __m128 neg13 = _mm_castsi128_ps(_mm_setr_epi32(0, int(0x80000000u), 0, int(0x80000000u)));
  const __m128 neg23 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, int(0x80000000u), int(0x80000000u)));
  // h = 1: {x0 + x1, x0 - x1, x2 + x3, x2 - x3}
  const __m128 a1 = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 b1 = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128 v1 = _mm_add_ps(a1, _mm_xor_ps(b1, neg13));
  // h = 2: {y0 + y2, y1 + y3, y0 - y2, y1 - y3}
  const __m128 a2 = _mm_shuffle_ps(v1, v1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m128 b2 = _mm_shuffle_ps(v1, v1, _MM_SHUFFLE(3, 2, 3, 2));
  return _mm_add_ps(a2, _mm_xor_ps(b2, neg23));
}

// The division by sqrt(n) of the transform's outputs.  When n is a power of
// four, sqrt(n) is a power of two and multiplying by its reciprocal rounds the
// same real number as the division does (both are exact scalings), so the
// cheaper multiplication gives the same bits; otherwise it is a division.
struct OutputScale {
  __m128 by;
  bool reciprocal;
  __m128 operator()(__m128 v) const { return reciprocal ? _mm_mul_ps(v, by) : _mm_div_ps(v, by); }
};

// Passes h = 1 .. 2 * NV - 1 on every run of 4 * NV elements; the division
// too when that is the whole transform (n == 4 * NV).
template <int NV>
void fht_sse_runs(float* x, int64_t n, OutputScale scale) {
  for (int64_t base = 0; base < n; base += 4 * NV) {
    __m128 v[NV];
    for (int i = 0; i < NV; ++i) v[i] = butterflies_in_vector(_mm_loadu_ps(x + base + 4 * i));
    for (int hv = 1; hv < NV; hv *= 2) {
      for (int i = 0; i < NV; i += 2 * hv) {
        for (int j = i; j < i + hv; ++j) {
          const __m128 a = v[j], b = v[j + hv];
          v[j] = _mm_add_ps(a, b);
          v[j + hv] = _mm_sub_ps(a, b);
        }
      }
    }
    if (n == 4 * NV) {
      for (int i = 0; i < NV; ++i) v[i] = scale(v[i]);
    }
    for (int i = 0; i < NV; ++i) _mm_storeu_ps(x + base + 4 * i, v[i]);
  }
}

void fht_sse(float* x, int64_t n, OutputScale scale) {
  int64_t h;
  if (n >= 32) {
    fht_sse_runs<8>(x, n, scale);
    h = 32;
  } else if (n == 16) {
    fht_sse_runs<4>(x, n, scale);
    h = 16;
  } else {
    fht_sse_runs<2>(x, n, scale);
    h = 8;
  }
  fht_later_passes<__m128>(x, n, h, scale);
}

}  // namespace

void fht_inplace(float* x, int64_t n) {
  if (n <= 0) return;
  if (n >= 16) {
    if (const FhtFn tier_fht = active_fht()) {   // the same bits, in the chosen tier's wider registers
      tier_fht(x, n);
      return;
    }
  }
  // A division, not a multiplication by the reciprocal: sqrt(n) is not exact
  // for odd powers of two, and the two differ in the last bit (see OutputScale).
  const float r = static_cast<float>(std::sqrt(static_cast<double>(n)));
  if (n >= 8) {
    const bool power_of_four = (n & 0x5555555555555555LL) != 0;
    fht_sse(x, n, power_of_four ? OutputScale{_mm_set1_ps(1.0f / r), true} : OutputScale{_mm_set1_ps(r), false});
    return;
  }
  fht_scalar(x, n);
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / r;
}

void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  if (nblocks == 0) return;   // a row without blocks (of no columns) is left as it is: rows may be 2^40 of them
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
