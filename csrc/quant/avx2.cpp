// AVX2 search tier: 16 u per vector, in the metric's own 16-bit arithmetic.
// Every saturating operation of the metric has an exact AVX2 counterpart:
// sat16s(vq - xq) is a signed saturating subtract, (diff^2 + 2^14) >> 15 is
// mulhrs of diff with itself (read as unsigned: only diff = -32768 reaches
// 32768), the capped sum an unsigned saturating add and max(m - base, 0) an
// unsigned saturating subtract.  Compiled with -mavx2.
#include <immintrin.h>

#include <cstring>

#define ZEB_QUANT_NS qtier_avx2
#include "quant/search.h"

namespace zeb_quant {
namespace qtier_avx2 {
namespace {

// P[(u + t Q) >> R] for the 16 u = 16 j + lane, from p = P + t Q/T + (16 j >> R):
// lane takes p[lane >> R], so each of the 16 >> R values fills T lanes.  The
// loads read exactly those 16 >> R values (the last ones end P).
template <int R>
inline __m256i spread(const uint16_t* p) {
  if constexpr (R == 1) {
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7,
                                                   8, 9, 8, 9, 10, 11, 10, 11, 12, 13, 12, 13, 14, 15, 14, 15));
  } else if constexpr (R == 2) {
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3,
                                                   4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7));
  } else if constexpr (R == 3) {
    int32_t w;
    std::memcpy(&w, p, sizeof w);
    return _mm256_shuffle_epi8(_mm256_set1_epi32(w), _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                                                      2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3));
  } else {
    return _mm256_set1_epi16(int16_t(p[0]));
  }
}

// One bit per 16-bit lane of a comparison result (all ones or zero).
inline uint32_t lane_bits(__m256i m) {
  // packs keeps the lane order within each half: bytes 0-7 of a half are lanes 0-7 (or 8-15) of the input
  const uint32_t b = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(m, m)));
  return (b & 0xFFu) | ((b >> 8) & 0xFF00u);
}

// The metrics of the 16 states u + t Q (u = 16 j + lane) for one t.
struct Leaves {
  const uint16_t* prev;
  const int16_t* vq;
  __m256i xv;
  uint32_t j;

  template <int R>
  __attribute__((always_inline)) inline __m256i at(uint32_t t) const {
    constexpr uint32_t Q = 1u << (16 - R);
    const __m256i p = spread<R>(prev + t * (Q >> R) + ((16 * j) >> R));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vq + t * Q + 16 * j));
    const __m256i d = _mm256_subs_epi16(v, xv);
    return _mm256_adds_epu16(p, _mm256_mulhrs_epi16(d, d));
  }
};

// The least of the leaves t0 .. t0 + 2^Level - 1, with the comparisons of the
// tournament below it recorded in `masks` (two bytes each, see search.h).
// Depth first, so that only a few vectors are live however large T is.
template <int R, int Level>
__attribute__((always_inline)) inline __m256i tournament(const Leaves& leaves, uint32_t t0, uint8_t* masks) {
  if constexpr (Level == 0) {
    return leaves.at<R>(t0);
  } else {
    constexpr int T = 1 << R;
    constexpr uint32_t h = 1u << (Level - 1);
    const __m256i left = tournament<R, Level - 1>(leaves, t0, masks);
    const __m256i right = tournament<R, Level - 1>(leaves, t0 + h, masks);
    const __m256i m = _mm256_min_epu16(left, right);
    // the right one wins where it is strictly smaller, i.e. where the left one is not the least
    const uint16_t right_won = uint16_t(~lane_bits(_mm256_cmpeq_epi16(m, left)));
    const uint32_t index = uint32_t(T - (T >> (Level - 1))) + t0 / (2 * h);
    std::memcpy(masks + 2 * index, &right_won, 2);
    return m;
  }
}

struct Ops {
  static constexpr int kLanes = 16;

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
    const __m256i bv = _mm256_set1_epi16(int16_t(base));
    Leaves leaves{prev, vq, _mm256_set1_epi16(xq), 0};
    __m256i lo = _mm256_set1_epi16(-1);
    for (uint32_t j = 0; j < Q / 16; ++j) {
      leaves.j = j;
      const __m256i least = tournament<R, R>(leaves, 0, dec + size_t(j) * (T - 1) * 2);
      const __m256i m = _mm256_subs_epu16(least, bv);
      lo = _mm256_min_epu16(lo, m);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 16 * j), m);
    }
    const __m128i l = _mm_min_epu16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(l)));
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
