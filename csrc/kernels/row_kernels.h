// The decode step's loops outside the trellis products: attention of one
// query row over a head's cached keys and values, a float matrix times a few
// rows, and an int8 matrix times a few rows of rounded activations (the
// output heads).
//
// Written once, with the compiler's vector types, and compiled in every
// tier's translation unit, with its instruction set and in its namespace.
// Every float sum keeps kRowLanes partial sums, lane l taking the elements
// c = l (mod kRowLanes) in increasing order, and combines them in a fixed
// tree, so the bits do not depend on the vector width: every tier gives the
// same results, and a row gives the same result whatever other rows share
// the call.  The int8 products sum exactly in integers, in any order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_base
#endif

namespace zeb_cpu {
inline namespace ZEB_TIER_NS {

constexpr int kRowLanes = 16;

// Sixteen lanes as two vectors of eight (GCC's vector extensions: one source
// for every instruction set, lowered to the tier's own registers).
typedef float F8 __attribute__((vector_size(32)));

inline F8 load8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float combine_lanes(float* acc) {
  for (int w = kRowLanes / 2; w >= 1; w /= 2) {
    for (int l = 0; l < w; ++l) acc[l] += acc[l + w];
  }
  return acc[0];
}

// Lanes 0..7 in lo, 8..15 in hi, then a tail of fewer than 16 elements
// (lane l taking element c + l), combined.
inline float finish_lanes(F8 lo, F8 hi, const float* tail_products, int64_t tail) {
  float acc[kRowLanes];
  std::memcpy(acc, &lo, sizeof lo);
  std::memcpy(acc + 8, &hi, sizeof hi);
  for (int64_t l = 0; l < tail; ++l) acc[l] += tail_products[l];
  return combine_lanes(acc);
}

// sum_c a[c] * b[c] over n elements.
inline float dot_lanes(const float* a, const float* b, int64_t n) {
  F8 lo = {}, hi = {};
  int64_t c = 0;
  for (; c + kRowLanes <= n; c += kRowLanes) {
    lo += load8(a + c) * load8(b + c);
    hi += load8(a + c + 8) * load8(b + c + 8);
  }
  float tail[kRowLanes];
  for (int64_t l = 0; c + l < n; ++l) tail[l] = a[c + l] * b[c + l];
  return finish_lanes(lo, hi, tail, n - c);
}

// out (d) = softmax_j(scale * q . K[j]) weighted sum of V[j], over the n
// rows (d floats each) of K and V; scores is the caller's scratch of n floats.
inline void attend_rows(const float* q, const float* K, const float* V, int64_t n, int64_t d, float scale,
                        float* scores, float* out) {
  float top = -INFINITY;
  for (int64_t j = 0; j < n; ++j) {
    scores[j] = dot_lanes(q, K + j * d, d) * scale;
    top = scores[j] > top ? scores[j] : top;
  }
  float sum = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    scores[j] = std::exp(scores[j] - top);
    sum += scores[j];
  }
  for (int64_t i = 0; i < d; ++i) out[i] = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float p = scores[j] / sum;
    const float* v = V + j * d;
    for (int64_t i = 0; i < d; ++i) out[i] += p * v[i];
  }
}

// NB rows of x against row r of W (k elements): out[b] = sum_c W[r][c] * x[b][c].
template <int NB>
inline void rows_against(const float* w, const float* x, int64_t k, float* out) {
  F8 lo[NB] = {}, hi[NB] = {};
  int64_t c = 0;
  for (; c + kRowLanes <= k; c += kRowLanes) {
    const F8 wl = load8(w + c), wh = load8(w + c + 8);
    for (int b = 0; b < NB; ++b) {
      lo[b] += wl * load8(x + b * k + c);
      hi[b] += wh * load8(x + b * k + c + 8);
    }
  }
  for (int b = 0; b < NB; ++b) {
    float tail[kRowLanes];
    for (int64_t l = 0; c + l < k; ++l) tail[l] = w[c + l] * x[b * k + c + l];
    out[b] = finish_lanes(lo[b], hi[b], tail, k - c);
  }
}

// y[b * ldy + r] = sum_c W[r][c] * x[b * k + c] for rows r in [r_begin,
// r_end) of the rows x k matrix W and the B rows of x.  Each row of W is read
// once for up to eight rows of x.
template <int NB>
inline void rows_block(const float* W, const float* x, float* y, int64_t k, int64_t ldy, int64_t r_begin,
                       int64_t r_end) {
  for (int64_t r = r_begin; r < r_end; ++r) {
    float out[NB];
    rows_against<NB>(W + r * k, x, k, out);
    for (int b = 0; b < NB; ++b) y[b * ldy + r] = out[b];
  }
}

// Exact sums d[b] = sum_c w[c] * xq[b * k + c] over the columns [c0, c1) of
// one int8 row, c1 - c0 <= kHeadDotChunk (so no int32 sum can overflow).
template <int NB>
inline void dots_i8_q(const int8_t* w, const int16_t* xq, int64_t k, int64_t c0, int64_t c1, int32_t* d) {
  int64_t c = c0;
#if defined(__AVX2__)
  __m256i acc[NB];
  for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_si256();
  for (; c + 16 <= c1; c += 16) {
    const __m256i w16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
    for (int b = 0; b < NB; ++b) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + b * k + c));
      acc[b] = _mm256_add_epi32(acc[b], _mm256_madd_epi16(w16, xv));
    }
  }
  for (int b = 0; b < NB; ++b) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc[b]), _mm256_extracti128_si256(acc[b], 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    d[b] = _mm_cvtsi128_si32(s);
  }
#else
  for (int b = 0; b < NB; ++b) d[b] = 0;
#endif
  for (; c < c1; ++c) {
    for (int b = 0; b < NB; ++b) d[b] += int32_t(w[c]) * int32_t(xq[b * k + c]);
  }
}

// y[b * ldy + r] = (sum_c W[r][c] * xq[b][c]) * x_scale[b] * row_scale[r]:
// the int8 head on activations rounded to integers (ops/int8_linear.h).  The
// sum of each chunk of kHeadDotChunk columns is exact; the chunks' sums are
// added in float, in order.
template <int NB>
inline void rows_i8_block(const int8_t* W, const float* row_scale, const int16_t* xq, const float* x_scale,
                          float* y, int64_t k, int64_t ldy, int64_t r_begin, int64_t r_end) {
  for (int64_t r = r_begin; r < r_end; ++r) {
    float sum[NB] = {};
    for (int64_t c0 = 0; c0 < k; c0 += kHeadDotChunk) {
      int32_t d[NB];
      dots_i8_q<NB>(W + r * k, xq, k, c0, c0 + kHeadDotChunk < k ? c0 + kHeadDotChunk : k, d);
      for (int b = 0; b < NB; ++b) sum[b] += float(d[b]);
    }
    for (int b = 0; b < NB; ++b) y[b * ldy + r] = sum[b] * x_scale[b] * row_scale[r];
  }
}

// Runs block<nb>(b0) for the rows of x in groups of up to eight.
template <template <int> class Block, class... Args>
inline void in_row_groups(int64_t B, Args... args) {
  for (int64_t b0 = 0; b0 < B; b0 += 8) {
    switch (B - b0 < 8 ? B - b0 : 8) {
      case 1: Block<1>::run(b0, args...); break;
      case 2: Block<2>::run(b0, args...); break;
      case 3: Block<3>::run(b0, args...); break;
      case 4: Block<4>::run(b0, args...); break;
      case 5: Block<5>::run(b0, args...); break;
      case 6: Block<6>::run(b0, args...); break;
      case 7: Block<7>::run(b0, args...); break;
      default: Block<8>::run(b0, args...); break;
    }
  }
}

template <int NB>
struct RowsF32 {
  static void run(int64_t b0, const float* W, const float* x, float* y, int64_t k, int64_t ldy, int64_t r_begin,
                  int64_t r_end) {
    rows_block<NB>(W, x + b0 * k, y + b0 * ldy, k, ldy, r_begin, r_end);
  }
};

template <int NB>
struct RowsI8 {
  static void run(int64_t b0, const int8_t* W, const float* row_scale, const int16_t* xq, const float* x_scale,
                  float* y, int64_t k, int64_t ldy, int64_t r_begin, int64_t r_end) {
    rows_i8_block<NB>(W, row_scale, xq + b0 * k, x_scale + b0, y + b0 * ldy, k, ldy, r_begin, r_end);
  }
};

// The two instances a tier's kernel table holds.
inline void rows_f32(const float* W, const float* x, float* y, int64_t B, int64_t k, int64_t ldy, int64_t r_begin,
                     int64_t r_end) {
  in_row_groups<RowsF32>(B, W, x, y, k, ldy, r_begin, r_end);
}

inline void rows_i8(const int8_t* W, const float* row_scale, const int16_t* xq, const float* x_scale, float* y,
                    int64_t B, int64_t k, int64_t ldy, int64_t r_begin, int64_t r_end) {
  in_row_groups<RowsI8>(B, W, row_scale, xq, x_scale, y, k, ldy, r_begin, r_end);
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
