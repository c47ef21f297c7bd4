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

#include <algorithm>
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
typedef float F4 __attribute__((vector_size(16)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));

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
  if (tail == 0) {   // combine_lanes' tree in registers: the same additions in the same order
    const F8 s8 = lo + hi;
    const F4 s4 = __builtin_shufflevector(s8, s8, 0, 1, 2, 3) + __builtin_shufflevector(s8, s8, 4, 5, 6, 7);
    return (s4[0] + s4[2]) + (s4[1] + s4[3]);
  }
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

// The next run of rows from position p: up to kCachedRun of them, ending at n or at the end of p's page.
inline int64_t run_length(const PagedHead& h, int64_t p, int64_t n) {
  const int64_t left_in_page = h.page_size - p % h.page_size;
  return std::min(std::min(kCachedRun, n - p), left_in_page);
}

// Asks for the run of rows from position p ahead of its use: a sequence's pages lie
// anywhere in the pool, where the hardware's prefetchers do not follow.
inline void prefetch_run(const PagedHead& h, const void* base, int64_t p, int64_t n, int64_t d) {
  if (p >= n) return;   // the page table holds the sequence's pages only
  const int64_t page = p / h.page_size;
  const int64_t rows = run_length(h, p, n);
  const int64_t elem = h.bf16 ? 2 : 4;
  const char* at = static_cast<const char*>(base) +
                   (h.pages[page] * h.page_stride + h.head_offset + (p % h.page_size) * d) * elem;
  for (int64_t b = 0; b < rows * d * elem; b += 64) __builtin_prefetch(at + b);
}

// Rows p .. p + count - 1 (count <= kCachedRun, all in one page) of a paged head's keys or values, as fp32: the
// cache's own rows, or the bf16 rows widened (exactly) into tmp.
inline const float* cached_rows(const PagedHead& h, const void* base, int64_t p, int64_t count, int64_t d,
                                float* tmp) {
  const int64_t at = h.pages[p / h.page_size] * h.page_stride + h.head_offset + (p % h.page_size) * d;
  if (!h.bf16) return static_cast<const float*>(base) + at;
  const uint16_t* src = static_cast<const uint16_t*>(base) + at;
  const int64_t total = count * d;
  int64_t i = 0;
  for (; i + 8 <= total; i += 8) {
    U16x8 w;
    std::memcpy(&w, src + i, sizeof w);
    const U32x8 u = __builtin_convertvector(w, U32x8) << 16;
    std::memcpy(tmp + i, &u, sizeof u);
  }
  for (; i < total; ++i) {
    const uint32_t u = uint32_t(src[i]) << 16;
    std::memcpy(tmp + i, &u, sizeof u);
  }
  return tmp;
}

// out[g] (d) = softmax_j(scale * q[g] . K[j]) weighted sum of V[j] over the
// head's positions j < n, for the G query rows that share the head: each
// cached row is read once for all of them.  A query row's result does not
// depend on G (its sums run in the same order).
inline void attend_rows(const float* q, int64_t G, const PagedHead& h, int64_t n, int64_t d, float scale,
                        float* scratch, float* out) {
  float* scores = scratch;          // G x n
  float* top = scores + G * n;      // G
  float* sum = top + G;             // G
  float* tmp = sum + G;             // kCachedRun x d
  for (int64_t g = 0; g < G; ++g) top[g] = -INFINITY;
  prefetch_run(h, h.K, 0, n, d);
  for (int64_t p = 0; p < n;) {
    const int64_t count = run_length(h, p, n);
    prefetch_run(h, h.K, p + count, n, d);
    prefetch_run(h, h.V, p, n, d);   // read after every key: on its way meanwhile
    const float* k = cached_rows(h, h.K, p, count, d, tmp);
    for (int64_t j = 0; j < count; ++j) {
      for (int64_t g = 0; g < G; ++g) {
        const float s = dot_lanes(q + g * d, k + j * d, d) * scale;
        scores[g * n + p + j] = s;
        top[g] = s > top[g] ? s : top[g];
      }
    }
    p += count;
  }
  for (int64_t g = 0; g < G; ++g) {
    float* sg = scores + g * n;
    float total = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
      sg[j] = std::exp(sg[j] - top[g]);
      total += sg[j];
    }
    sum[g] = total;
  }
  for (int64_t i = 0; i < G * d; ++i) out[i] = 0.0f;
  for (int64_t p = 0; p < n;) {
    const int64_t count = run_length(h, p, n);
    prefetch_run(h, h.V, p + count, n, d);
    const float* v = cached_rows(h, h.V, p, count, d, tmp);
    for (int64_t j = 0; j < count; ++j) {
      const float* vj = v + j * d;
      for (int64_t g = 0; g < G; ++g) {
        const float w = scores[g * n + p + j] / sum[g];
        const F8 wv = {w, w, w, w, w, w, w, w};
        float* o = out + g * d;
        int64_t i = 0;
        for (; i + 8 <= d; i += 8) {
          const F8 r = load8(o + i) + wv * load8(vj + i);
          std::memcpy(o + i, &r, sizeof r);
        }
        for (; i < d; ++i) o[i] += w * vj[i];
      }
    }
    p += count;
  }
}

// NB rows of x against NR consecutive rows of W (k elements each, from w):
// out[i * NB + b] = sum_c W[r + i][c] * x[b][c].  Every sum has its own
// lanes, so it does not depend on NR; more rows of W a pass keep more
// independent additions in flight when x has only a row or two.
template <int NB, int NR = 1>
inline void rows_against(const float* w, const float* x, int64_t k, float* out) {
  F8 lo[NR][NB] = {}, hi[NR][NB] = {};
  int64_t c = 0;
  for (; c + kRowLanes <= k; c += kRowLanes) {
    for (int i = 0; i < NR; ++i) {
      const F8 wl = load8(w + i * k + c), wh = load8(w + i * k + c + 8);
      for (int b = 0; b < NB; ++b) {
        lo[i][b] += wl * load8(x + b * k + c);
        hi[i][b] += wh * load8(x + b * k + c + 8);
      }
    }
  }
  for (int i = 0; i < NR; ++i) {
    for (int b = 0; b < NB; ++b) {
      float tail[kRowLanes];
      for (int64_t l = 0; c + l < k; ++l) tail[l] = w[i * k + c + l] * x[b * k + c + l];
      out[i * NB + b] = finish_lanes(lo[i][b], hi[i][b], tail, k - c);
    }
  }
}

// y[b * ldy + r] = sum_c W[r][c] * x[b * k + c] for rows r in [r_begin,
// r_end) of the rows x k matrix W and the B rows of x.  Each row of W is read
// once for up to eight rows of x; one or two rows of x take four rows of W a
// pass.
template <int NB>
inline void rows_block(const float* W, const float* x, float* y, int64_t k, int64_t ldy, int64_t r_begin,
                       int64_t r_end) {
  constexpr int NR = NB <= 2 ? 4 : 1;
  int64_t r = r_begin;
  for (; r + NR <= r_end; r += NR) {
    float out[NR * NB];
    rows_against<NB, NR>(W + r * k, x, k, out);
    for (int i = 0; i < NR; ++i) {
      for (int b = 0; b < NB; ++b) y[b * ldy + r + i] = out[i * NB + b];
    }
  }
  for (; r < r_end; ++r) {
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
#if defined(__AVX512BW__)
  // 32 columns a step where the tier has 512-bit registers; every partial sum
  // is a sum of fewer of the same products, so none can overflow either.
  __m512i acc512[NB];
  for (int b = 0; b < NB; ++b) acc512[b] = _mm512_setzero_si512();
  for (; c + 32 <= c1; c += 32) {
    const __m512i w32 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c)));
    for (int b = 0; b < NB; ++b) {
      const __m512i xv = _mm512_loadu_si512(xq + b * k + c);
      acc512[b] = _mm512_add_epi32(acc512[b], _mm512_madd_epi16(w32, xv));
    }
  }
  for (int b = 0; b < NB; ++b) {
    acc[b] = _mm256_add_epi32(_mm512_castsi512_si256(acc512[b]), _mm512_extracti64x4_epi64(acc512[b], 1));
  }
#endif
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
