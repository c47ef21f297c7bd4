// Shared declarations of the CPU trellis backend: instruction-set tiers, the
// kernel table every tier fills, the runtime settings, the 3INST decode tables
// and the exact fp16 <-> fp32 conversions.
//
// This header is included by translation units built with different
// instruction-set flags.  Everything defined here (not just declared) lives in
// the inline namespace ZEB_TIER_NS, which each tier's translation unit sets to
// its own name, so the linker can never merge a vector-compiled copy of an
// inline function with the baseline copy used by the dispatcher.
#pragma once

#include <cstdint>
#include <cstring>

#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_base
#endif

namespace zeb_cpu {

enum Tier : unsigned int {
  TIER_SCALAR = 0,
  TIER_AVX2 = 1,
  TIER_AVX512 = 2,
  TIER_AVX512FP16 = 3,
  TIER_COUNT = 4,
};

enum DecodeVariant : unsigned int {
  DECODE_AUTO = 0,
  DECODE_ARITH = 1,
  DECODE_LUT = 2,
};

// One key/value head of one sequence in a paged cache: position p's d keys
// start at element pages[p / page_size] * page_stride + head_offset +
// (p % page_size) * d of K (its values likewise in V), fp32 or bf16.
struct PagedHead {
  const void* K = nullptr;
  const void* V = nullptr;
  bool bf16 = false;
  const int64_t* pages = nullptr;
  int64_t page_stride = 0, head_offset = 0, page_size = 0;
};

// Cached rows attend reads at once: from one page, widened together when they are bf16.
constexpr int64_t kCachedRun = 16;

// Scratch of attend: G x n scores, G maxima and sums, and a run of rows widened from bf16.
constexpr int64_t attend_scratch_floats(int64_t G, int64_t n, int64_t d) { return G * n + 2 * G + kCachedRun * d; }

// A Hadamard block transform in place (Kernels::fht).
using FhtFn = void (*)(float* x, int64_t n);

// One table per tier.  Kernels take raw pointers and check nothing: the
// operators establish m % 32 == 0, k % 64 == 0, 1 <= R <= 4, 1 <= B (<= 8 for
// matmul), a
// packed buffer of (m/16)*(k/16)*16*R words and 0 <= blk_begin, blk_end <= m/32.
struct Kernels {
  // Whole m x k matrix as fp16 bit patterns, row-major (row stride k).
  void (*decompress)(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R);
  // y[r] (+)= wscale * sum_c W[r][c] * x[c] for the rows of blocks [blk_begin, blk_end).
  void (*matvec)(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
  // The same for B (1..8) rows of x (B x k) into y (B x m).
  void (*matmul)(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
  // The same for any B >= 1, x (B x k) and y (B x m) row-major: each row
  // block is decoded once for all B rows, whose partial sums wait in accmem
  // (kAccFloatsPerRow * B floats, 64-byte aligned, the caller's scratch for
  // this call and thread).  Its order of additions is the tier's own.  Null
  // in a tier without one: the operators then multiply decompressed row
  // panels with the tensor library.
  void (*matmul_wide)(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                      int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem);
  // The decode step's other loops (row_kernels.h), the same code in every
  // tier: attention of the G query rows q (G x d) that share one key/value
  // head over its first n cached positions, read in place from their pages,
  // into out (G x d), with attend_scratch_floats(G, n, d) floats of scratch; a float matrix times B rows of x into y
  // (row stride ldy) for rows [r_begin, r_end); and an int8 matrix (one scale
  // per row) times B rows of activations rounded to integers (xq, one scale
  // per row in x_scale, as ops/int8_linear.h rounds them).
  void (*attend)(const float* q, int64_t G, const PagedHead& head, int64_t n, int64_t d, float scale,
                 float* scratch, float* out);
  void (*rows_f32)(const float* W, const float* x, float* y, int64_t B, int64_t k, int64_t ldy, int64_t r_begin,
                   int64_t r_end);
  void (*rows_i8)(const int8_t* W, const float* row_scale, const int16_t* xq, const float* x_scale, float* y,
                  int64_t B, int64_t k, int64_t ldy, int64_t r_begin, int64_t r_end);
  // The Hadamard transform of one block of n >= 16 elements (a power of
  // two) in place, with the bits of fht_inplace (ops/hadamard.h); null where
  // the tier has none of its own (the transform's baseline code then runs).
  FhtFn fht;
};

// Scratch floats per batch row of matmul_wide.
constexpr int64_t kAccFloatsPerRow = 128;

// The int8 head's activations are rounded to integers of magnitude at most
// kHeadActLevels, and its products summed exactly in int32 over chunks of
// kHeadDotChunk columns: 2048 * 127 * 8191 < 2^31.
constexpr int kHeadActLevels = 8191;
constexpr int64_t kHeadDotChunk = 2048;


// ---- tier tables (one per tier translation unit; null when not built) ----
const Kernels* scalar_kernels();
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
const Kernels* avx512fp16_kernels();

// ---- dispatcher and settings ----
extern const Kernels* g_tier_tables[TIER_COUNT];
extern const char* const g_tier_names[TIER_COUNT];

bool tier_cpu_supported(Tier t);
bool tier_available(Tier t);
Tier resolve_auto();
void set_tier_by_name(const char* name);
const Kernels& active();
// The chosen tier's Hadamard block transform, or null while no tier is chosen
// or the tier has none: never chooses one itself, so it cannot fail.
FhtFn active_fht();
const char* active_name();
int64_t batch_max();
// The decode the vector kernels use.  Setters may run on any thread while
// kernels run on others: each kernel call reads it once and keeps that decode,
// and both decodes give the same values.
DecodeVariant decode_variant();
void set_decode_variant(DecodeVariant v);

// ---- 3INST decode tables ----
extern uint16_t g_lut16[65536];
extern float g_lut32[65536];
void init_lut();

// 3INST code constants.
constexpr uint32_t kCodeMul = 89226354u;   // 0x05517C72
constexpr uint32_t kCodeAdd = 64248484u;   // 0x03D45AA4
constexpr uint32_t kCodeMask = 0x8FFF8FFFu;
constexpr uint32_t kCodeXor = 0x3B603B60u;

inline namespace ZEB_TIER_NS {

// The matrices the kernels take: m x k with m > 0, k > 0, m % 32 == 0 and
// k % 64 == 0 (whole 32-row blocks of whole 64-column groups).
constexpr bool shape_supported(int64_t m, int64_t k) { return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0; }

// The bits per weight the kernels decode: lo..kMaxBits, lo = 1 where a one-bit
// matrix is allowed (a second stage, the quantiser) and 2 where it is not.
constexpr int kMaxBits = 4;
constexpr bool bits_supported(int64_t R, int lo) { return R >= lo && R <= kMaxBits; }

inline float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

inline uint32_t float_to_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Exact IEEE binary16 -> binary32.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = (uint32_t(h) & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  if (exp == 0) {
    if (man == 0) return bits_to_float(sign);
    uint32_t e = 113;  // subnormal: normalise the mantissa
    while ((man & 0x400u) == 0) {
      man <<= 1;
      --e;
    }
    return bits_to_float(sign | (e << 23) | ((man & 0x3FFu) << 13));
  }
  if (exp == 31) return bits_to_float(sign | 0x7F800000u | (man << 13));
  return bits_to_float(sign | ((exp + 112) << 23) | (man << 13));
}

// binary32 -> binary16, round to nearest, ties to even.  Magnitudes below the
// smallest normal half flush to a signed zero: this code only ever converts
// decoded 3INST values, which are normal halves or +0.
inline uint16_t float_to_half_rn(float f) {
  const uint32_t x = float_to_bits(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x477FFFFFu) return uint16_t(a > 0x7F800000u ? (sign | 0x7E00u) : (sign | 0x7C00u));
  if (a <= 0x387FFFFFu) return uint16_t(sign);
  uint32_t out = sign | (((a >> 23) - 112) << 10) | ((a >> 13) & 0x3FFu);
  const uint32_t rem = a & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) ++out;
  return uint16_t(out);
}

// Scalar 3INST decode of one state to the fp16 bit pattern of its value.
inline uint16_t decode_3inst_half(uint32_t state) {
  const uint32_t h = state * kCodeMul + kCodeAdd;
  const uint32_t r = (h & kCodeMask) ^ kCodeXor;
  const float sum = half_to_float(uint16_t(r & 0xFFFFu)) + half_to_float(uint16_t(r >> 16));
  return float_to_half_rn(sum);
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
