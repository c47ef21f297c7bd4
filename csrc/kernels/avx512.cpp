// AVX-512 tier (TIER_AVX512) of the trellis kernels.
//
// Built with -mavx512f -mavx512bw -mavx512vl only (no AVX512DQ: the
// dispatcher's test for this tier covers F, BW and VL).  The kernels are the
// shared templates of avx512_template.h instantiated with the decode policy
// DecodeAvx512; only avx512_kernels() is visible outside this file.

// The build sets ZEB_TIER_NS for this file; the fallback keeps the shared
// headers' inline functions in a namespace of this tier even without it.
#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_avx512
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

// Arithmetic 3INST decode of 16 states, all in integer and fp32 arithmetic.
//
// h = s * 89226354 + 64248484 and r = (h & 0x8FFF8FFF) ^ 0x3B603B60 make each
// 16-bit half of r an fp16 number with exponent field 0b011ab (a = ~bit 11 and
// b = bit 10 of that half of h) and mantissa (bits 9..0 of the half) ^ 0x360.
// Such a half widens to the fp32 pattern
//     sign << 31 | 0b0111'11ab << 23 | mantissa << 13,
// so instead of narrowing and converting we build both patterns from h:
//   * vpmaddwd with {8192, 0} sign-extends the low half of h and shifts it up
//     by 13, and an arithmetic shift right by 3 does the same for the high
//     half (its bits 12..0 then hold the low half's, which the next step
//     clears): sign at bit 31, bits 11..0 of the half at bits 24..13.  The
//     shift runs beside the multiply-adds; a second vpmaddwd would compete
//     with them for the same units;
//   * one ternary-logic operation per half then keeps bit 31, copies or
//     inverts bits 24..13 (inverting a and the 0x360 mantissa bits), forces the
//     constant exponent bits 30..25 to 0b011111 and clears bits 12..0.
// The fp32 sum x = lo + hi is exact (at most 15 significant bits); the weight
// is x rounded to fp16 precision (11 bits), ties to even.  That rounding is
// done by splitting: g = RN(8193 * x) (round to nearest even, fixed by the
// instruction), and x + (g - 8193 x) = g - 8192 x is exactly the 11-bit
// rounding of x, computed exactly by one fused multiply-add.  Zero sums stay
// +0.0.  The result equals g_lut32[s] for all 65536 states.
struct DecodeAvx512 {
  ZEB_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kCodeMul))),
                                       _mm512_set1_epi32(int(kCodeAdd)));
    const __m512i lo_t = _mm512_madd_epi16(h, _mm512_set1_epi32(8192));
    const __m512i hi_t = _mm512_srai_epi32(h, 3);
    // Per bit, with (B, C) taken from the two constants: (1,1) keep, (1,0)
    // invert, (0,1) set, (0,0) clear.  Truth table 0xA6 = C ? (B ? A : 1) : (B & ~A).
    constexpr uint32_t kInvert = 0x01000000u | (0x360u << 13);             // a, mantissa xor bits
    constexpr uint32_t kKeep = (0x80000000u | 0x01FFE000u) & ~kInvert;    // sign, b, mantissa
    constexpr uint32_t kSet = 0x3E000000u;                                // exponent bits 29..25
    const __m512i kb = _mm512_set1_epi32(int(kKeep | kInvert));
    const __m512i kc = _mm512_set1_epi32(int(kKeep | kSet));
    const __m512 lo = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(lo_t, kb, kc, 0xA6));
    const __m512 hi = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(hi_t, kb, kc, 0xA6));
    const __m512 x = _mm512_add_ps(lo, hi);
    const __m512 g = _mm512_mul_round_ps(x, _mm512_set1_ps(8193.0f), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_fmadd_ps(x, _mm512_set1_ps(-8192.0f), g);
  }
};

void decompress_avx512(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeAvx512>(packed, W, m, k, R);
}

void matvec_avx512(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R, float wscale,
                   bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_avx512(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matmul<DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_wide_avx512(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                      float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  zmm_matmul_wide<DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end, accmem);
}

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512, matmul_wide_avx512,
                             attend_rows,       rows_f32,      rows_i8,       zmm_fht};

}  // namespace

const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace zeb_cpu
