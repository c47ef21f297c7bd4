// AVX2 search tier: 16 u per vector, in the metric's own 16-bit arithmetic,
// decisions recorded in groups of 32 u (two vectors, one 32-bit mask each).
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

// The byte shuffle that gives lane l of 16 the 16-bit value l >> R of a
// 16-byte row holding the values from the first (R < 4): T lanes per value.
template <int R>
inline __m256i spread_control() {
  if constexpr (R == 1) {
    return _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7,
                            8, 9, 8, 9, 10, 11, 10, 11, 12, 13, 12, 13, 14, 15, 14, 15);
  } else if constexpr (R == 2) {
    return _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3,
                            4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
  } else {
    static_assert(R == 3, "R = 4 needs no shuffle: one value fills all 16 lanes");
    return _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                            2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
  }
}

// P[(u + t Q) >> R] for the 16 u = 16 j + lane, from p = P + t Q/T + (16 j >> R):
// lane takes p[lane >> R], so each of the 16 >> R values fills T lanes.  The
// loads read exactly those 16 >> R values (the last ones end P).
template <int R>
inline __m256i spread(const uint16_t* p) {
  if constexpr (R == 1) {
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_shuffle_epi8(v, spread_control<1>());
  } else if constexpr (R == 2) {
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_shuffle_epi8(v, spread_control<2>());
  } else if constexpr (R == 3) {
    int32_t w;
    std::memcpy(&w, p, sizeof w);
    return _mm256_shuffle_epi8(_mm256_set1_epi32(w), spread_control<3>());
  } else {
    return _mm256_set1_epi16(int16_t(p[0]));
  }
}

// Two vectors of 16 lanes: `a` holds lanes 0-15 of a group of 32, `b` lanes 16-31.
struct Pair {
  __m256i a, b;
};

// spread<R> of p and of p + (16 >> R) (the 32 u = 32 g + lane).  For R = 2
// and 3 the 32 >> R values fit in one load of at most 16 bytes: `b` shuffles
// the same row with every index moved past `a`'s 16 >> R values (a constant,
// folded at compile time).
template <int R>
inline Pair spread_pair(const uint16_t* p) {
  if constexpr (R == 1) {
    return {spread<1>(p), spread<1>(p + 8)};
  } else if constexpr (R == 4) {
    return {_mm256_set1_epi16(int16_t(p[0])), _mm256_set1_epi16(int16_t(p[1]))};
  } else {
    const __m128i row = R == 2 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                               : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m256i v = _mm256_broadcastsi128_si256(row);
    const __m256i control = spread_control<R>();
    const __m256i past_a = _mm256_add_epi8(control, _mm256_set1_epi8(char(2 * (16 >> R))));
    return {_mm256_shuffle_epi8(v, control), _mm256_shuffle_epi8(v, past_a)};
  }
}

// The least of the 16 unsigned lanes of v.
inline uint16_t hmin_epu16(__m256i v) {
  const __m128i l = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(l)));
}

// d(s, x) of 16 states: (diff^2 + 2^14) >> 15 read as unsigned.
inline __m256i distances(const int16_t* vq, __m256i xv) {
  const __m256i d = _mm256_subs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vq)), xv);
  return _mm256_mulhrs_epi16(d, d);
}

// The metrics of the states u + t Q for the 32 u = 32 g + lane, one t at a
// time.
struct Leaves {
  const uint16_t* prev;
  const int16_t* vq;
  __m256i xv;
  uint32_t g;

  template <int R>
  __attribute__((always_inline)) inline Pair at(uint32_t t) const {
    constexpr uint32_t Q = 1u << (16 - R);
    const Pair p = spread_pair<R>(prev + t * (Q >> R) + ((32 * g) >> R));
    const int16_t* v = vq + t * Q + 32 * g;
    return {_mm256_adds_epu16(p.a, distances(v, xv)), _mm256_adds_epu16(p.b, distances(v + 16, xv))};
  }
};

// The least of the leaves t0 .. t0 + 2^Level - 1, with the comparisons of the
// tournament below it recorded in `masks` (four bytes each, see search.h).
// Depth first, so that only a few vectors are live however large T is.
template <int R, int Level>
__attribute__((always_inline)) inline Pair tournament(const Leaves& leaves, uint32_t t0, uint8_t* masks) {
  if constexpr (Level == 0) {
    return leaves.at<R>(t0);
  } else {
    constexpr int T = 1 << R;
    constexpr uint32_t h = 1u << (Level - 1);
    const Pair left = tournament<R, Level - 1>(leaves, t0, masks);
    const Pair right = tournament<R, Level - 1>(leaves, t0 + h, masks);
    const Pair m = {_mm256_min_epu16(left.a, right.a), _mm256_min_epu16(left.b, right.b)};
    // The right one wins where it is strictly smaller, i.e. where the left one
    // is not the least.  packs interleaves the halves by 64 bits (a 0-7, b 0-7,
    // a 8-15, b 8-15); the permute puts the 32 lanes back in order.
    const __m256i left_least = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpeq_epi16(m.a, left.a), _mm256_cmpeq_epi16(m.b, left.b)), 0xD8);
    const uint32_t right_won = ~uint32_t(_mm256_movemask_epi8(left_least));
    const uint32_t index = uint32_t(T - (T >> (Level - 1))) + t0 / (2 * h);
    std::memcpy(masks + 4 * index, &right_won, 4);
    return m;
  }
}

struct Ops {
  static constexpr int kLanes = 32;

  // argmin_state, 16 states at a time: the least metric, then its first state.
  template <int R>
  static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq) {
    const __m256i xv = _mm256_set1_epi16(xq);
    auto metrics = [&](uint32_t k) {  // states 16 k + lane, whose P entries are P[(16 k + lane) >> R]
      return _mm256_adds_epu16(spread<R>(P + ((16 * k) >> R)), distances(vq + 16 * k, xv));
    };
    __m256i lo = _mm256_set1_epi16(-1);
    for (uint32_t k = 0; k < 65536u / 16; ++k) lo = _mm256_min_epu16(lo, metrics(k));
    const __m256i least = _mm256_set1_epi16(int16_t(hmin_epu16(lo)));
    for (uint32_t k = 0;; ++k) {
      const uint32_t hit = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(metrics(k), least)));
      if (hit) return 16 * k + uint32_t(__builtin_ctz(hit)) / 2;
    }
  }

  static uint16_t least_distance(const int16_t* vq, int16_t xq) {
    const __m256i xv = _mm256_set1_epi16(xq);
    __m256i lo = _mm256_set1_epi16(-1);
    for (uint32_t k = 0; k < 65536u / 16; ++k) lo = _mm256_min_epu16(lo, distances(vq + 16 * k, xv));
    return hmin_epu16(lo);
  }

  template <int R>
  static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq, const int16_t* vqi, int16_t xq,
                       uint16_t base, uint8_t* dec) {
    (void)vqi;  // the interleaved table serves the AVX-512 tier
    constexpr int T = 1 << R;
    constexpr uint32_t Q = 1u << (16 - R);
    const __m256i bv = _mm256_set1_epi16(int16_t(base));
    Leaves leaves{prev, vq, _mm256_set1_epi16(xq), 0};
    __m256i lo = _mm256_set1_epi16(-1);
    for (uint32_t g = 0; g < Q / 32; ++g) {
      leaves.g = g;
      const Pair least = tournament<R, R>(leaves, 0, dec + size_t(g) * (T - 1) * 4);
      const __m256i ma = _mm256_subs_epu16(least.a, bv);
      const __m256i mb = _mm256_subs_epu16(least.b, bv);
      lo = _mm256_min_epu16(lo, _mm256_min_epu16(ma, mb));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 32 * g), ma);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 32 * g + 16), mb);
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
}  // namespace qtier_avx2

const SearchKernels* avx2_search_kernels() { return &qtier_avx2::kKernels; }

}  // namespace zeb_quant
