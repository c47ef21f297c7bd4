// The decode step's loops outside the trellis products: attention of one
// query row over a head's cached keys and values, and a float or int8 matrix
// times a few rows (the output head).
//
// Written once, with the compiler's vector types, and compiled in every
// tier's translation unit, with its instruction set and in its namespace.  Every sum keeps kRowLanes partial sums, lane l taking the elements
// c = l (mod kRowLanes) in increasing order, and combines them in a fixed
// tree, so the bits do not depend on the vector width: every tier gives the
// same results, and a row gives the same result whatever other rows share
// the call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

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
typedef int8_t I8x8 __attribute__((vector_size(8)));

template <class T>
inline F8 load8(const T* p);

template <>
inline F8 load8<float>(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <>
inline F8 load8<int8_t>(const int8_t* p) {
#if defined(__AVX2__)
  // The compiler's own lowering of the conversion goes byte by byte.
  return F8(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))));
#else
  I8x8 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, F8);
#endif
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
template <int NB, class T>
inline void rows_against(const T* w, const float* x, int64_t k, float* out) {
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
    for (int64_t l = 0; c + l < k; ++l) tail[l] = float(w[c + l]) * x[b * k + c + l];
    out[b] = finish_lanes(lo[b], hi[b], tail, k - c);
  }
}

// y[b * ldy + r] = scale(r) * sum_c W[r][c] * x[b * k + c] for rows r in
// [r_begin, r_end) of the rows x k matrix W and the B rows of x; W is float
// (scale 1) or int8 with one float scale per row.  Each row of W is read once
// for up to eight rows of x.
template <int NB, class T>
inline void rows_block(const T* W, const float* row_scale, const float* x, float* y, int64_t k, int64_t ldy,
                       int64_t r_begin, int64_t r_end) {
  for (int64_t r = r_begin; r < r_end; ++r) {
    float out[NB];
    rows_against<NB>(W + r * k, x, k, out);
    for (int b = 0; b < NB; ++b) y[b * ldy + r] = row_scale != nullptr ? out[b] * row_scale[r] : out[b];
  }
}

template <class T>
inline void matrix_rows(const T* W, const float* row_scale, const float* x, float* y, int64_t B, int64_t k,
                        int64_t ldy, int64_t r_begin, int64_t r_end) {
  for (int64_t b0 = 0; b0 < B; b0 += 8) {
    const float* xb = x + b0 * k;
    float* yb = y + b0 * ldy;
    switch (B - b0 < 8 ? B - b0 : 8) {
      case 1: rows_block<1>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 2: rows_block<2>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 3: rows_block<3>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 4: rows_block<4>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 5: rows_block<5>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 6: rows_block<6>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      case 7: rows_block<7>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
      default: rows_block<8>(W, row_scale, xb, yb, k, ldy, r_begin, r_end); break;
    }
  }
}

// The two instances a tier's kernel table holds.
inline void rows_f32(const float* W, const float* x, float* y, int64_t B, int64_t k, int64_t ldy, int64_t r_begin,
                     int64_t r_end) {
  matrix_rows<float>(W, nullptr, x, y, B, k, ldy, r_begin, r_end);
}

inline void rows_i8(const int8_t* W, const float* row_scale, const float* x, float* y, int64_t B, int64_t k,
                    int64_t ldy, int64_t r_begin, int64_t r_end) {
  matrix_rows<int8_t>(W, row_scale, x, y, B, k, ldy, r_begin, r_end);
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
