// AVX-512 search tier: 32 16-bit numbers per vector (AVX-512BW); the
// tournament's comparisons are recorded as 32-bit masks.  Compiled with
// -mavx512f -mavx512bw -mavx512vl.
#include <immintrin.h>

#include <cstring>

#define ZEB_QUANT_NS qtier_avx512
#include "quant/search.h"

namespace zeb_quant {
namespace qtier_avx512 {
namespace {

inline uint16_t hmin_epu16(__m512i v) {  // once per step: through memory
  alignas(64) uint16_t w[32];
  _mm512_store_si512(w, v);
  uint16_t lo = w[0];
  for (int i = 1; i < 32; ++i) lo = std::min(lo, w[i]);
  return lo;
}

// The states u + t Q (u = 32 j + lane) take P[(u + t Q) >> R] = P[t Q/T + (32 j >> R) + (lane >> R)]:
// lanes (j mod T) * 32/T + (lane >> R) of the aligned vector at t Q/T + 32 (j / T).
template <int R>
struct SpreadIndex {
  __m512i idx[1 << R];
  SpreadIndex() {
    for (int k = 0; k < (1 << R); ++k) {
      alignas(64) int16_t lanes[32];
      for (int lane = 0; lane < 32; ++lane) lanes[lane] = int16_t(k * (32 >> R) + (lane >> R));
      idx[k] = _mm512_load_si512(lanes);
    }
  }
};

// The same 32 numbers, loaded more cheaply for R >= 2: the 32/T source words
// (at most 16 bytes) are broadcast to every 128-bit lane by the load itself,
// and one in-lane byte shuffle spreads them (output word w takes source word
// w >> R), where a 16-bit permute across the vector costs two operations.
// R = 1, whose 16 source words span two 128-bit lanes, keeps the permute.
template <int R>
struct SpreadShuffle {
  __m512i ctl;
  SpreadShuffle() {
    alignas(64) uint8_t bytes[64];
    for (int w = 0; w < 32; ++w) {
      // For R >= 2 every 128-bit lane holds source words 0 .. 32/T - 1 (repeated).
      const int src = (w >> R) & 7;
      bytes[2 * w] = uint8_t(2 * src);
      bytes[2 * w + 1] = uint8_t(2 * src + 1);
    }
    ctl = _mm512_load_si512(bytes);
  }
};

// P[(u + t Q) >> R] for the 32 u of vector j (k = j mod T), from the aligned
// P vector at `src` (= prev + t Q/T + 32 (j / T)).
template <int R>
inline __m512i spread_p(const uint16_t* src, uint32_t k, const SpreadIndex<R>& index,
                        const SpreadShuffle<R>& shuffle) {
  const uint16_t* words = src + k * (32u >> R);
  if constexpr (R == 1) {
    (void)words;
    (void)shuffle;
    return _mm512_permutexvar_epi16(index.idx[k], _mm512_load_si512(src));
  } else {
    (void)index;
    __m512i b;
    if constexpr (R == 2) {
      b = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(words)));
    } else if constexpr (R == 3) {
      long long q;
      std::memcpy(&q, words, 8);
      b = _mm512_set1_epi64(q);
    } else {
      int d;
      std::memcpy(&d, words, 4);
      b = _mm512_set1_epi32(d);
    }
    return _mm512_shuffle_epi8(b, shuffle.ctl);
  }
}

struct Ops {
  static constexpr int kLanes = 32;

  // argmin_state, 32 states at a time: the least metric, then its first state.
  template <int R>
  static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq) {
    constexpr int T = 1 << R;
    static const SpreadIndex<R> spread;
    const __m512i xv = _mm512_set1_epi16(xq);
    auto metrics = [&](uint32_t k) {  // states 32 k + lane
      const __m512i p = _mm512_permutexvar_epi16(spread.idx[k % T], _mm512_load_si512(P + 32 * (k / T)));
      const __m512i d = _mm512_subs_epi16(_mm512_load_si512(vq + 32 * k), xv);
      return _mm512_adds_epu16(p, _mm512_mulhrs_epi16(d, d));
    };
    __m512i lo = _mm512_set1_epi16(-1);
    for (uint32_t k = 0; k < 65536u / 32; ++k) lo = _mm512_min_epu16(lo, metrics(k));
    const __m512i least = _mm512_set1_epi16(int16_t(hmin_epu16(lo)));
    for (uint32_t k = 0;; ++k) {
      const uint32_t hit = _mm512_cmpeq_epu16_mask(metrics(k), least);
      if (hit) return 32 * k + uint32_t(__builtin_ctz(hit));
    }
  }

  static uint16_t least_distance(const int16_t* vq, int16_t xq) { return ZEB_QUANT_NS::least_distance(vq, xq); }

  template <int R>
  static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq, const int16_t* vqi, int16_t xq,
                       uint16_t base, uint8_t* dec) {
    constexpr int T = 1 << R;
    constexpr uint32_t Q = 1u << (16 - R);
    constexpr uint32_t QT = Q / T;
    static const SpreadIndex<R> spread;
    static const SpreadShuffle<R> shuffle;
    const __m512i xv = _mm512_set1_epi16(xq);
    const __m512i bv = _mm512_set1_epi16(int16_t(base));
    __m512i lo = _mm512_set1_epi16(-1);
    for (uint32_t j = 0; j < Q / 32; ++j) {
      uint32_t* masks = reinterpret_cast<uint32_t*>(dec + size_t(j) * (T - 1) * 4);
      // The tournament, played as the entrants arrive: entrant t closes the
      // pairs of every level whose right half it ends (same pairs, same masks).
      __m512i held[R + 1];
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        const __m512i p = spread_p<R>(prev + uint32_t(t) * QT + 32 * (j / T), j % T, spread, shuffle);
        const __m512i d = _mm512_subs_epi16(_mm512_load_si512(vqi + (size_t(j) * T + uint32_t(t)) * 32), xv);
        __m512i cur = _mm512_adds_epu16(p, _mm512_mulhrs_epi16(d, d));
        int level = 0;
#pragma GCC unroll 4
        for (int k = t; k & 1; k >>= 1, ++level) {
          masks[T - (T >> level) + (t >> (level + 1))] = uint32_t(_mm512_cmplt_epu16_mask(cur, held[level]));
          cur = _mm512_min_epu16(held[level], cur);
        }
        held[level] = cur;
      }
      const __m512i m = _mm512_subs_epu16(held[R], bv);
      lo = _mm512_min_epu16(lo, m);
      _mm512_store_si512(next + 32 * j, m);
    }
    return hmin_epu16(lo);
  }
};

double search(const float* x, int n, int R, const float* table, const int16_t* vq, const int16_t* vqi,
              int warm, int overlap, Workspace& ws, uint16_t* states) {
  return search_stream<Ops>(x, n, R, table, vq, vqi, warm, overlap, ws, states);
}

const SearchKernels kKernels = {&search};

}  // namespace
}  // namespace qtier_avx512

const SearchKernels* avx512_search_kernels() { return &qtier_avx512::kKernels; }

}  // namespace zeb_quant
