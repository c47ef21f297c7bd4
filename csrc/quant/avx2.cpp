// AVX2 search tier: 16-bit numbers in memory, widened to 8 32-bit lanes for
// the arithmetic (AVX2 has no 16-bit permute); the saturating 16-bit
// operations of the metric are reproduced exactly.  Compiled with -mavx2.
#include <immintrin.h>

#define ZEB_QUANT_NS qtier_avx2
#include "quant/search.h"

namespace zeb_quant {
namespace qtier_avx2 {
namespace {

inline void store8_u16(uint16_t* p, __m256i v) {  // v: 8 values in [0, 65535]
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
  _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

struct Ops {
  static constexpr int kLanes = 8;

  template <int R>
  static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq) {
    return argmin_state<R>(P, vq, xq);
  }

  template <int R>
  static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq, const int16_t* vqi, int16_t xq,
                       uint16_t base, uint8_t* dec) {
    (void)vqi;  // the interleaved table serves the 32-lane tier
    constexpr int T = 1 << R;
    constexpr uint32_t Q = 1u << (16 - R);
    constexpr uint32_t QT = Q / T;
    const __m256i xv = _mm256_set1_epi32(xq);
    const __m256i bv = _mm256_set1_epi32(base);
    const __m256i dmin = _mm256_set1_epi32(-32768), dmax = _mm256_set1_epi32(32767);
    const __m256i half = _mm256_set1_epi32(16384), sat = _mm256_set1_epi32(65535);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lanes_r = _mm256_srli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), R);
    __m256i lo = sat;
    for (uint32_t j = 0; j < Q / 8; ++j) {
      // the states u + t Q (u = 8 j + lane) take P[t Q/T + (8 j >> R) + (lane >> R)]
      const uint32_t off = (8 * j) >> R;
      const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(int(off & 7)), lanes_r);
      __m256i a[T];
      for (int t = 0; t < T; ++t) {
        const __m256i pv = _mm256_cvtepu16_epi32(
            _mm_load_si128(reinterpret_cast<const __m128i*>(prev + uint32_t(t) * QT + (off & ~7u))));
        const __m256i p = _mm256_permutevar8x32_epi32(pv, idx);
        const __m256i v = _mm256_cvtepi16_epi32(
            _mm_load_si128(reinterpret_cast<const __m128i*>(vq + uint32_t(t) * Q + 8 * j)));
        __m256i d = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(v, xv), dmin), dmax);
        const __m256i dd = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(d, d), half), 15);
        a[t] = _mm256_min_epi32(_mm256_add_epi32(p, dd), sat);
      }
      uint8_t* masks = dec + size_t(j) * (T - 1);
      for (int level = 0; level < R; ++level) {
        const int h = 1 << level;
        const int o = T - (T >> level);
        for (int i = 0; i < T; i += 2 * h) {
          const __m256i lt = _mm256_cmpgt_epi32(a[i], a[i + h]);  // right strictly smaller
          masks[o + i / (2 * h)] = uint8_t(_mm256_movemask_ps(_mm256_castsi256_ps(lt)));
          a[i] = _mm256_min_epi32(a[i], a[i + h]);
        }
      }
      const __m256i m = _mm256_max_epi32(_mm256_sub_epi32(a[0], bv), zero);
      lo = _mm256_min_epi32(lo, m);
      store8_u16(next + 8 * j, m);
    }
    alignas(32) int32_t l8[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l8), lo);
    int32_t least = l8[0];
    for (int i = 1; i < 8; ++i) least = std::min(least, l8[i]);
    return uint16_t(least);
  }
};

double search(const float* x, int n, int R, const float* table, const int16_t* vq, const int16_t* vqi,
              int warm, int overlap, Workspace& ws, uint16_t* states) {
  return search_stream<Ops>(x, n, R, table, vq, vqi, warm, overlap, ws, states);
}

const SearchKernels kKernels = {&search};

}  // namespace
}  // namespace qtier_avx2

const SearchKernels* avx2_search_kernels() { return &qtier_avx2::kKernels; }

}  // namespace zeb_quant
