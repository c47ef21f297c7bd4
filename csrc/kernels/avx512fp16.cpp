// AVX-512 FP16 tier (TIER_AVX512FP16) of the trellis kernels.
//
// The same kernel templates as the AVX-512 tier (avx512_template.h),
// instantiated with the decode policy DecodeFp16, whose arithmetic path adds
// the two fp16 halves of the 3INST word with one half-precision vector
// addition.  Built with -mavx512f -mavx512bw -mavx512vl -mavx512fp16; only
// avx512fp16_kernels() is visible outside this file.

// The build sets ZEB_TIER_NS for this file; the fallback keeps the shared
// headers' inline functions in a namespace of this tier even without it.
#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_avx512fp16
#endif

// GCC 12 reports its own _mm512_undefined_* helpers (self-initialised on
// purpose) as uninitialised once they are inlined (GCC bug 105593).  The
// pragmas only cover the intrinsic headers' lines, not this file's code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdint>

#include "kernels/bits.h"
#include "kernels/fht_passes.h"
#include "kernels/kernels.h"
#include "kernels/layout.h"
#include "kernels/row_kernels.h"

namespace zeb_cpu {
namespace {

#include "kernels/avx512_template.h"
#include "kernels/avx512_panel.h"
#include "kernels/avx512_fht.h"

// Word permutation gathering the low halves of 16 dwords into words 0..15 and
// the high halves into words 16..31.
constexpr ZmmIdx16 fp16_make_split_idx() {
  ZmmIdx16 t{};
  for (int i = 0; i < 16; ++i) {
    t.w[i] = uint16_t(2 * i);
    t.w[16 + i] = uint16_t(2 * i + 1);
  }
  return t;
}
alignas(64) constexpr ZmmIdx16 kFp16SplitIdx = fp16_make_split_idx();

// Arithmetic 3INST decode: h = s * 89226354 + 64248484, r = (h & 0x8FFF8FFF) ^
// 0x3B603B60, the two 16-bit halves of r narrowed to two vectors of 16 fp16
// numbers, added in half precision (round to nearest even, one rounding of
// the exact sum, as in the table), and the sums widened to fp32.
struct DecodeFp16 {
  ZEB_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kCodeMul))),
                                       _mm512_set1_epi32(int(kCodeAdd)));
    const __m512i r = _mm512_ternarylogic_epi32(h, _mm512_set1_epi32(int(kCodeMask)),
                                                _mm512_set1_epi32(int(kCodeXor)), 0x6A);  // (A & B) ^ C
    const __m512i halves = _mm512_permutexvar_epi16(zmm_load_idx(kFp16SplitIdx), r);
    // The high 256 bits are brought down with a 128-bit-lane shuffle into a
    // fresh register (an in-place extract makes the compiler copy the low half
    // first).
    const __m512i swapped = _mm512_shuffle_i64x2(halves, halves, 0x4E);
    const __m256h lo16 = _mm256_castsi256_ph(_mm512_castsi512_si256(halves));
    const __m256h hi16 = _mm256_castsi256_ph(_mm512_castsi512_si256(swapped));
    return _mm512_cvtph_ps(_mm256_castph_si256(_mm256_add_ph(lo16, hi16)));
  }
};

void decompress_fp16(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeFp16>(packed, W, m, k, R);
}

void matvec_fp16(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R, float wscale,
                 bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeFp16>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matmul<DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_wide_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                      float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  zmm_matmul_wide<DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end, accmem);
}

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16, matmul_wide_fp16,
                           attend_rows,     rows_f32,    rows_i8,     zmm_fht};

}  // namespace

const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace zeb_cpu
