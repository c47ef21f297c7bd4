// AVX2 tier of the three trellis kernels (AVX2 + FMA + F16C).
//
// This translation unit is the only one built for that instruction set; the
// dispatcher reaches it solely through kAvx2, after checking the CPU.
//
// Vector view.  Eight trellis states fill one 256-bit vector and decode to
// eight fp32 weights at once.  The vector of state index j and lane group q
// (q = 0..3) holds tile lanes 8q .. 8q+7: vector lanes 0..3 lie in tile row
// 2q, lanes 4..7 in tile row 2q+1 (both plus 8 for j = 2, 3, 6, 7), and
// vector lane i covers tile column 2*(i & 3) + (j & 1) + 8*(j >> 2).  The
// input of a k-tile is permuted once (xp0..xp3) to line up with those
// columns, so no weight is ever transposed, and in the products the decoded
// weights never leave registers.
//
// Summation order.  Every vector lane owns one fp32 accumulator per row block
// (accbuf).  Walking the groups in warp-schedule order (warp outer, ki inner,
// then subki 0, 1), each k-tile adds four products to a lane accumulator with
// fused multiply-adds: states 0, 1, 4, 5 into the upper-row accumulator, 2, 3,
// 6, 7 into the lower-row one, in that order.  Once per row block the four
// lanes of a row are summed as (a0 + a1) + (a2 + a3), multiplied by wscale,
// and only then added to the old y (accum).  The AVX-512 tier accumulates in
// exactly the same order, so both tiers produce the same bits.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "kernels/bits.h"
#include "kernels/kernels.h"
#include "kernels/layout.h"
#include "kernels/row_kernels.h"

namespace zeb_cpu {
namespace {

// ---------------------------------------------------------------------------
// 3INST decode of eight states
// ---------------------------------------------------------------------------

// True unless the caller asked for table lookup; both paths give identical
// values, AUTO picks the arithmetic one here.
inline bool use_arith() { return decode_variant() != DECODE_LUT; }

// Table path: one eight-lane gather from the fp32 table.
inline __m256 decode8_lut(__m256i idx) { return _mm256_i32gather_ps(g_lut32, idx, 4); }

// Arithmetic path.  The 3INST code: h = s * kCodeMul + kCodeAdd (mod 2^32),
// r = (h & kCodeMask) ^ kCodeXor, and the weight is the sum of r's two 16-bit
// halves read as fp16 numbers, rounded to fp16.
//
// exact_sum8 forms that sum.  The code constants make each half a normal fp16
// number (biased exponent 12..15), so the halves become fp32 by integer
// operations alone, with no conversion instructions: with a half in the top
// 16 bits of a lane, an arithmetic shift right by 3 moves its exponent and
// mantissa (bits 0..14) to fp32 bits 13..27 and keeps its sign in bit 31
// (copies of the sign land in bits 28..30).  The AND keeps the sign and the
// half's bits 0..11 (the ones kCodeMask keeps) and clears the sign copies;
// the XOR then applies kCodeXor (0x3B60 << 13) and the exponent rebias
// 15 -> 127 (112 << 23, bits 27..29, all zero after the AND) in one step.
// Two fp16 numbers of this range have an exact fp32 sum (at most 15
// significant bits), so the code's only rounding is the one to fp16.
inline __m256 exact_sum8(__m256i s) {
  const __m256i mul = _mm256_set1_epi32(int32_t(kCodeMul));
  const __m256i add = _mm256_set1_epi32(int32_t(kCodeAdd));
  const __m256i keep = _mm256_set1_epi32(int32_t(0x81FFE000u));  // sign, half bits 0..11
  const __m256i flip = _mm256_set1_epi32(int32_t((0x3B60u << 13) | (112u << 23)));  // 0x3F6C0000
  const __m256i h = _mm256_add_epi32(_mm256_mullo_epi32(s, mul), add);
  const __m256i hi = _mm256_xor_si256(_mm256_and_si256(_mm256_srai_epi32(h, 3), keep), flip);
  // The low half needs the same shift from the top of the lane: the signed
  // 16x16-bit multiply-add by (2^13, 0) sign-extends it and shifts it left by
  // 13 in one instruction, equal to srai(slli(h, 16), 3).
  const __m256i lo_shifted = _mm256_madd_epi16(h, _mm256_set1_epi32(0x2000));
  const __m256i lo = _mm256_xor_si256(_mm256_and_si256(lo_shifted, keep), flip);
  return _mm256_add_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi));
}

// decode8_arith rounds the exact sum S to fp16 precision and keeps it as fp32.
// S is +0 or at least 2^-13 in magnitude, clear of the fp16 subnormal range,
// so this is a plain round-to-nearest-even to 11 significant bits, done with
// two fused multiply-adds:
//   c = RN(S * 2^13 + S),  result = c - S * 2^13 (exact).
// S is a multiple of 2^(e - 10) for the smaller exponent e of the two halves,
// and the exponent of S exceeds e by at most 4, so S * 2^13 is an even
// multiple of the unit in the last place of c.  Rounding S * 2^13 + S to c's
// precision therefore rounds S to a multiple of that unit, 2^(E - 10) for
// S's own exponent E (or 2^(E - 9) when c reaches the next power of two,
// where both roundings give that power of two), with ties to even; the
// difference c - S * 2^13 is that rounded S, exactly representable, so the
// second FMA returns it without error.  Both steps are explicit FMAs, so no
// floating-point contraction setting can change them.  Every state decodes
// to exactly g_lut32[state].
inline __m256 decode8_arith(__m256i s) {
  const __m256 sum = exact_sum8(s);
  const __m256 c = _mm256_fmadd_ps(sum, _mm256_set1_ps(8192.0f), sum);
  return _mm256_fnmadd_ps(sum, _mm256_set1_ps(8192.0f), c);
}

inline __m256 decode8(__m256i s, bool arith) { return arith ? decode8_arith(s) : decode8_lut(s); }

// The same weights as fp16 bit patterns, for decompress.  Every decoded weight
// is an fp16 value, so converting decode8's result with round-to-nearest-even
// is exact; on the arithmetic path the conversion of the exact sum performs
// the one rounding of the code directly (same bits as g_lut16).
inline __m128i to_half8(__m256 w) {
  return _mm256_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
inline __m128i decode8_half(__m256i s, bool arith) {
  return to_half8(arith ? exact_sum8(s) : decode8_lut(s));
}

// ---------------------------------------------------------------------------
// Vector unpacking of one group's states
// ---------------------------------------------------------------------------

inline __m256i load8(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m256i load8a(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
inline void store8a(void* p, __m256i v) { _mm256_store_si256(static_cast<__m256i*>(p), v); }

// chunks[slot][l]: the 8R-bit chunk of every lane and slot of the group at buf,
// zero-extended; one pass per lane group q (eight lanes, 16R words).
template <int R>
inline void group_chunks(const uint16_t* buf, uint32_t (*chunks)[32]) {
  for (int q = 0; q < 4; ++q) {
    const uint16_t* src = buf + 16 * R * q;
    __m256i c0, c1, c2, c3;
    if constexpr (R == 1) {
      // Lane l owns one dword; its chunks are the four bytes.
      const __m256i d = load8(src);
      const __m256i byte = _mm256_set1_epi32(0xFF);
      c0 = _mm256_and_si256(d, byte);
      c1 = _mm256_and_si256(_mm256_srli_epi32(d, 8), byte);
      c2 = _mm256_and_si256(_mm256_srli_epi32(d, 16), byte);
      c3 = _mm256_srli_epi32(d, 24);
    } else if constexpr (R == 2) {
      // Lane l owns one qword of four 16-bit chunks: pick the even and the odd
      // dwords of the eight qwords, then split each into its two words.
      const __m256 a = _mm256_castsi256_ps(load8(src));      // lanes 0..3
      const __m256 b = _mm256_castsi256_ps(load8(src + 16));  // lanes 4..7
      // shuffle_ps yields lane order 0 1 4 5 | 2 3 6 7; the qword permute restores it.
      const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));  // words 0, 1
      const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));   // words 2, 3
      const __m256i e01 = _mm256_permute4x64_epi64(even, 0xD8);
      const __m256i e23 = _mm256_permute4x64_epi64(odd, 0xD8);
      const __m256i word = _mm256_set1_epi32(0xFFFF);
      c0 = _mm256_and_si256(e01, word);
      c1 = _mm256_srli_epi32(e01, 16);
      c2 = _mm256_and_si256(e23, word);
      c3 = _mm256_srli_epi32(e23, 16);
    } else if constexpr (R == 3) {
      // Lane l owns three dwords r1, r2, r3 (dwords 3l .. 3l+2 of the 24 loaded).
      // Each of r1, r2, r3 sits at a distinct position of the three loads modulo 8,
      // so two blends and one cross-lane permute gather it for all eight lanes.
      const __m256i y0 = load8(src);
      const __m256i y1 = load8(src + 16);
      const __m256i y2 = load8(src + 32);
      const __m256i r1 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x92), y2, 0x24),
          _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
      const __m256i r2 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x24), y2, 0x49),
          _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
      const __m256i r3 = _mm256_permutevar8x32_epi32(
          _mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x49), y2, 0x92),
          _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
      c0 = _mm256_and_si256(r1, _mm256_set1_epi32(0xFFFFFF));
      c1 = _mm256_or_si256(_mm256_srli_epi32(r1, 24),
                           _mm256_srli_epi32(_mm256_slli_epi32(r2, 16), 8));
      c2 = _mm256_or_si256(_mm256_srli_epi32(r2, 16),
                           _mm256_srli_epi32(_mm256_slli_epi32(r3, 24), 8));
      c3 = _mm256_srli_epi32(r3, 8);
    } else {
      static_assert(R == 4, "R must be 1..4");
      // Lane l owns four dwords, one per slot: a 4x4 dword transpose of lane
      // pairs (l, l + 4) loaded into the two halves of each register.
      const auto pair = [src](int l) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * l));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * (l + 4)));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      };
      const __m256i x0 = pair(0), x1 = pair(1), x2 = pair(2), x3 = pair(3);
      const __m256i p0 = _mm256_unpacklo_epi32(x0, x1);
      const __m256i p1 = _mm256_unpackhi_epi32(x0, x1);
      const __m256i p2 = _mm256_unpacklo_epi32(x2, x3);
      const __m256i p3 = _mm256_unpackhi_epi32(x2, x3);
      c0 = _mm256_unpacklo_epi64(p0, p2);
      c1 = _mm256_unpackhi_epi64(p0, p2);
      c2 = _mm256_unpacklo_epi64(p1, p3);
      c3 = _mm256_unpackhi_epi64(p1, p3);
    }
    store8a(&chunks[0][8 * q], c0);
    store8a(&chunks[1][8 * q], c1);
    store8a(&chunks[2][8 * q], c2);
    store8a(&chunks[3][8 * q], c3);
  }
}

// The 16-bit window at bit Shift of a window vector whose significant bits
// end below bit Width, zero-extended: one shift when nothing lies above the
// window, one byte shuffle when it is byte-aligned, else a shift and a mask.
template <int Shift, int Width>
inline __m256i window16(__m256i w) {
  if constexpr (Shift + 16 >= Width) {
    return Shift == 0 ? w : _mm256_srli_epi32(w, Shift);
  } else if constexpr (Shift == 8) {
    const __m256i bytes12 =
        _mm256_setr_epi8(1, 2, -1, -1, 5, 6, -1, -1, 9, 10, -1, -1, 13, 14, -1, -1,  //
                         1, 2, -1, -1, 5, 6, -1, -1, 9, 10, -1, -1, 13, 14, -1, -1);
    return _mm256_shuffle_epi8(w, bytes12);
  } else {
    const __m256i shifted = Shift == 0 ? w : _mm256_srli_epi32(w, Shift);
    return _mm256_and_si256(shifted, _mm256_set1_epi32(0xFFFF));
  }
}

// A lane group's states, cut from registers: lanes 8q .. 8q+7 of one slot,
// whose chunks are c, with n1 (n2) the chunks of the lanes one (two) further
// on, wrapping from lane 31 to lane 0.  Lane l's 8R + 16 stream bits are
// ext = c << 16 | cont, and state j is (ext >> R*(8 - j)) & 0xFFFF; ext is
// kept as one or two 32-bit windows w0, w1, each state one or two operations
// away.  The states are never stored: they go straight to the decode.
struct LaneWords {
  __m256i w0, w1;
};

template <int R>
inline LaneWords lane_words(__m256i c, __m256i n1, __m256i n2) {
  if constexpr (R == 1) {
    // ext = c << 16 | n1 << 8 | n2: 24 bits.
    return {_mm256_or_si256(_mm256_slli_epi32(_mm256_or_si256(_mm256_slli_epi32(c, 8), n1), 8), n2), c};
  } else if constexpr (R == 2) {
    // ext = c << 16 | n1: exactly 32 bits.
    return {_mm256_or_si256(_mm256_slli_epi32(c, 16), n1), c};
  } else if constexpr (R == 3) {
    // ext has 40 bits: w0 = ext >> 8 = c << 8 | n1 >> 16 serves j = 0..5,
    // w1 = ext mod 2^32 = c << 16 | n1 >> 8 serves j = 6, 7.
    return {_mm256_or_si256(_mm256_slli_epi32(c, 8), _mm256_srli_epi32(n1, 16)),
            _mm256_or_si256(_mm256_slli_epi32(c, 16), _mm256_srli_epi32(n1, 8))};
  } else {
    // ext has 48 bits: w0 = ext >> 16 = c serves j = 0..4,
    // w1 = ext mod 2^32 = c << 16 | n1 >> 16 serves j = 5..7.
    return {c, _mm256_blend_epi16(_mm256_srli_epi32(n1, 16), _mm256_slli_epi32(c, 16), 0xAA)};
  }
}

template <int R, int J>
inline __m256i lane_state(const LaneWords& w) {
  if constexpr (R == 1) {
    return window16<8 - J, 24>(w.w0);
  } else if constexpr (R == 2) {
    return window16<16 - 2 * J, 32>(w.w0);
  } else if constexpr (R == 3) {
    if constexpr (J < 6) return window16<16 - 3 * J, 32>(w.w0);
    return window16<6 - 3 * (J - 6), 32>(w.w1);
  } else {
    if constexpr (J < 5) return window16<16 - 4 * J, 32>(w.w0);
    return window16<12 - 4 * (J - 5), 32>(w.w1);
  }
}

// The windows of lane group q of one slot, from that slot's 32 chunks: the
// chunks of the lanes one (two) on are the group's own rotated by one (two),
// the last one (two) taken from the next group.
template <int R>
inline LaneWords slot_lane_words(const uint32_t* chunks, int q) {
  const __m256i rot1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
  const __m256i c = load8a(chunks + 8 * q);
  const __m256i next = load8a(chunks + 8 * ((q + 1) & 3));
  const __m256i n1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, rot1),
                                        _mm256_permutevar8x32_epi32(next, rot1), 0x80);
  __m256i n2 = n1;
  if constexpr (R == 1) {
    const __m256i rot2 = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1);
    n2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, rot2), _mm256_permutevar8x32_epi32(next, rot2), 0xC0);
  }
  return lane_words<R>(c, n1, n2);
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// Calls fn(G) for the groups of one row block in warp-schedule order.
template <typename GroupFn>
inline void walk_groups(const Geom& g, GroupFn&& fn) {
  for (int w = 0; w < 32; ++w) {
    const int64_t this_warp_k = warp_group_count(g, w);
    for (int64_t ki = 0; ki < this_warp_k; ++ki) fn(warp_group_index(w, ki));
  }
}

// xp0..xp3 of k-tile input xc: lane i holds x[2c], x[2c+1], x[2c+8], x[2c+9]
// with c = i & 3, the columns of state indices (0, 2), (1, 3), (4, 6), (5, 7).
struct InputQuad {
  __m256 p0, p1, p2, p3;
};

inline InputQuad permute_input(const float* xc, __m256i pidx0, __m256i pidx1) {
  const __m256 xlo = _mm256_loadu_ps(xc);
  const __m256 xhi = _mm256_loadu_ps(xc + 8);
  return {_mm256_permutevar8x32_ps(xlo, pidx0), _mm256_permutevar8x32_ps(xlo, pidx1),
          _mm256_permutevar8x32_ps(xhi, pidx0), _mm256_permutevar8x32_ps(xhi, pidx1)};
}

// Four lanes of one row to one value: (a0 + a1) + (a2 + a3), then wscale,
// then the old value if accumulating.
inline void reduce_rows(const float (*acc)[2][4][8], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int q = 0; q < 4; ++q) {
        const float* a = acc[submi][half][q];
        const float r_even = (a[0] + a[1]) + (a[2] + a[3]);
        const float r_odd = (a[4] + a[5]) + (a[6] + a[7]);
        const int row = 16 * submi + 8 * half + 2 * q;
        const float ve = r_even * wscale;
        const float vo = r_odd * wscale;
        yp[row] = accum ? yp[row] + ve : ve;
        yp[row + 1] = accum ? yp[row + 1] + vo : vo;
      }
    }
  }
}

// Decodes lane group q of one tile (its windows w) and stores tile rows 2q,
// 2q+1, 2q+8 and 2q+9 (sixteen fp16 values each); row points at tile row 2q,
// column 0.  The lane group covers tile rows 2q (vector lanes 0..3) and 2q+1
// (lanes 4..7), plus 8 for j = 2, 3, 6, 7.  A row's sixteen columns
// interleave states (0, 1) in columns 0..7 and (4, 5) in columns 8..15, so one
// 16-bit unpack of [j0 | j4] with [j1 | j5] yields row 2q (low halves) and row
// 2q+1 (high halves); likewise j = 2, 3, 6, 7 for the rows 8 further down.
template <int R, bool kArith>
inline void store_tile_rows(const LaneWords& w, uint16_t* row, int64_t k) {
  const auto half8 = [](__m256i states) { return decode8_half(states, kArith); };
  const __m256i a04 = _mm256_set_m128i(half8(lane_state<R, 4>(w)), half8(lane_state<R, 0>(w)));
  const __m256i a15 = _mm256_set_m128i(half8(lane_state<R, 5>(w)), half8(lane_state<R, 1>(w)));
  const __m256i a26 = _mm256_set_m128i(half8(lane_state<R, 6>(w)), half8(lane_state<R, 2>(w)));
  const __m256i a37 = _mm256_set_m128i(half8(lane_state<R, 7>(w)), half8(lane_state<R, 3>(w)));
  const auto put = [](uint16_t* dst, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  };
  put(row, _mm256_unpacklo_epi16(a04, a15));
  put(row + k, _mm256_unpackhi_epi16(a04, a15));
  put(row + 8 * k, _mm256_unpacklo_epi16(a26, a37));
  put(row + 9 * k, _mm256_unpackhi_epi16(a26, a37));
}

// The decoded weights go straight from registers to W as fp16, each element
// written once, in the tile order of the products.  (Plain stores: the
// operator hands over freshly allocated memory, whose lines the page-fault
// handler has just zeroed in the cache, and non-temporal stores would first
// have to evict them, which costs more than the stores save.)
template <int R, bool kArith>
void decompress_run(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  const int64_t blocks = m / 32;
  alignas(32) uint32_t chunks[4][32];
  for (int64_t p = 0; p < blocks; ++p) {
    const uint16_t* base = row_block_base(packed, g, p);
    walk_groups(g, [&](int64_t G) {
      group_chunks<R>(base + 64 * R * G, chunks);
      for (int subki = 0; subki < 2; ++subki) {
        const int64_t k_tile = 2 * G + subki;
        for (int submi = 0; submi < 2; ++submi) {
          const int64_t m_tile = 2 * p + submi;
          const uint32_t* ch = chunks[kSlotMap[submi][subki]];
          uint16_t* tile = W + 16 * m_tile * k + 16 * k_tile;
          for (int q = 0; q < 4; ++q) store_tile_rows<R, kArith>(slot_lane_words<R>(ch, q), tile + 2 * q * k, k);
        }
      }
    });
  }
}

// One lane group's four fused multiply-adds into each of its two row
// accumulators: states 0, 1, 4, 5 into ag (tile row 2q or 2q+1), states 2,
// 3, 6, 7 into a8 (eight rows down), each state times its input column.
// `weight(j)` gives state j's eight fp32 weights.
template <typename WeightFn>
inline void lane_group_fmas(const InputQuad& xp, __m256& ag, __m256& a8, WeightFn&& weight) {
  ag = _mm256_fmadd_ps(weight(std::integral_constant<int, 0>()), xp.p0, ag);
  ag = _mm256_fmadd_ps(weight(std::integral_constant<int, 1>()), xp.p1, ag);
  ag = _mm256_fmadd_ps(weight(std::integral_constant<int, 4>()), xp.p2, ag);
  ag = _mm256_fmadd_ps(weight(std::integral_constant<int, 5>()), xp.p3, ag);
  a8 = _mm256_fmadd_ps(weight(std::integral_constant<int, 2>()), xp.p0, a8);
  a8 = _mm256_fmadd_ps(weight(std::integral_constant<int, 3>()), xp.p1, a8);
  a8 = _mm256_fmadd_ps(weight(std::integral_constant<int, 6>()), xp.p2, a8);
  a8 = _mm256_fmadd_ps(weight(std::integral_constant<int, 7>()), xp.p3, a8);
}

// Within a group the accumulators of (submi, q) take k-tile subki 0, then 1:
// their order of additions is the warp-schedule order of the header, while
// each accumulator pair stays in registers across both k-tiles.
template <int R, bool kArith>
void matvec_run(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  alignas(32) uint32_t chunks[4][32];
  alignas(32) float accbuf[2][2][4][8];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int submi = 0; submi < 2; ++submi)
      for (int half = 0; half < 2; ++half)
        for (int q = 0; q < 4; ++q) _mm256_store_ps(accbuf[submi][half][q], _mm256_setzero_ps());
    const uint16_t* base = row_block_base(packed, g, p);
    walk_groups(g, [&](int64_t G) {
      group_chunks<R>(base + 64 * R * G, chunks);
      const InputQuad xp[2] = {permute_input(x + 32 * G, pidx0, pidx1),
                               permute_input(x + 32 * G + 16, pidx0, pidx1)};
      for (int submi = 0; submi < 2; ++submi) {
        for (int q = 0; q < 4; ++q) {
          __m256 ag = _mm256_load_ps(accbuf[submi][0][q]);
          __m256 a8 = _mm256_load_ps(accbuf[submi][1][q]);
          for (int subki = 0; subki < 2; ++subki) {
            const LaneWords w = slot_lane_words<R>(chunks[kSlotMap[submi][subki]], q);
            lane_group_fmas(xp[subki], ag, a8, [&w](auto j) { return decode8(lane_state<R, j()>(w), kArith); });
          }
          _mm256_store_ps(accbuf[submi][0][q], ag);
          _mm256_store_ps(accbuf[submi][1][q], a8);
        }
      }
    });
    reduce_rows(accbuf, y + 32 * p, wscale, accum);
  }
}

// The batch product for any B: each group's weights are decoded once into a
// stack buffer, then every batch row runs the matvec's chains over them, its
// lane accumulators (128 floats, [submi][half][q][8]) kept in accmem between
// groups.  Every row gets the matvec's additions in the matvec's order.
template <int R, bool kArith>
void matmul_run(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  const Geom g = Geom::make(m, k, R);
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  alignas(32) uint32_t chunks[4][32];
  alignas(32) float wbuf[2][2][4][8][8];  // [subki][submi][q][j]: one group's weights
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t i = 0; i < 128 * B; i += 8) _mm256_store_ps(accmem + i, _mm256_setzero_ps());
    const uint16_t* base = row_block_base(packed, g, p);
    walk_groups(g, [&](int64_t G) {
      group_chunks<R>(base + 64 * R * G, chunks);
      for (int subki = 0; subki < 2; ++subki) {
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ch = chunks[kSlotMap[submi][subki]];
          for (int q = 0; q < 4; ++q) {
            const LaneWords w = slot_lane_words<R>(ch, q);
            float(*out)[8] = wbuf[subki][submi][q];
            _mm256_store_ps(out[0], decode8(lane_state<R, 0>(w), kArith));
            _mm256_store_ps(out[1], decode8(lane_state<R, 1>(w), kArith));
            _mm256_store_ps(out[2], decode8(lane_state<R, 2>(w), kArith));
            _mm256_store_ps(out[3], decode8(lane_state<R, 3>(w), kArith));
            _mm256_store_ps(out[4], decode8(lane_state<R, 4>(w), kArith));
            _mm256_store_ps(out[5], decode8(lane_state<R, 5>(w), kArith));
            _mm256_store_ps(out[6], decode8(lane_state<R, 6>(w), kArith));
            _mm256_store_ps(out[7], decode8(lane_state<R, 7>(w), kArith));
          }
        }
      }
      for (int64_t b = 0; b < B; ++b) {
        float(*acc)[2][4][8] = reinterpret_cast<float(*)[2][4][8]>(accmem + 128 * b);
        const InputQuad xp[2] = {permute_input(x + b * k + 32 * G, pidx0, pidx1),
                                 permute_input(x + b * k + 32 * G + 16, pidx0, pidx1)};
        for (int submi = 0; submi < 2; ++submi) {
          for (int q = 0; q < 4; ++q) {
            __m256 ag = _mm256_load_ps(acc[submi][0][q]);
            __m256 a8 = _mm256_load_ps(acc[submi][1][q]);
            for (int subki = 0; subki < 2; ++subki) {
              const float(*w)[8] = wbuf[subki][submi][q];
              lane_group_fmas(xp[subki], ag, a8, [w](auto j) { return _mm256_load_ps(w[j()]); });
            }
            _mm256_store_ps(acc[submi][0][q], ag);
            _mm256_store_ps(acc[submi][1][q], a8);
          }
        }
      }
    });
    for (int64_t b = 0; b < B; ++b) {
      reduce_rows(reinterpret_cast<const float(*)[2][4][8]>(accmem + 128 * b), y + b * m + 32 * p, wscale, accum);
    }
  }
}

// The batch product for two or three rows: like the matrix-vector product,
// each state is decoded in registers and multiplied straight into the NB
// rows' accumulators, whose permuted inputs wait in a small buffer; every row
// gets the matvec's additions in the matvec's order.  (With more rows their
// accumulators no longer fit the sixteen registers, and decoding once into a
// buffer for all rows, as matmul_run does, costs no more.)
template <int R, bool kArith, int NB>
void matmul_few_run(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, float wscale,
                    bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  const Geom g = Geom::make(m, k, R);
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  alignas(32) uint32_t chunks[4][32];
  InputQuad xp[NB][2];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t i = 0; i < 128 * NB; i += 8) _mm256_store_ps(accmem + i, _mm256_setzero_ps());
    const uint16_t* base = row_block_base(packed, g, p);
    walk_groups(g, [&](int64_t G) {
      group_chunks<R>(base + 64 * R * G, chunks);
      for (int b = 0; b < NB; ++b) {
        xp[b][0] = permute_input(x + b * k + 32 * G, pidx0, pidx1);
        xp[b][1] = permute_input(x + b * k + 32 * G + 16, pidx0, pidx1);
      }
      for (int submi = 0; submi < 2; ++submi) {
        for (int q = 0; q < 4; ++q) {
          __m256 ag[NB], a8[NB];
          for (int b = 0; b < NB; ++b) {
            ag[b] = _mm256_load_ps(accmem + 128 * b + 64 * submi + 8 * q);
            a8[b] = _mm256_load_ps(accmem + 128 * b + 64 * submi + 32 + 8 * q);
          }
          for (int subki = 0; subki < 2; ++subki) {
            const LaneWords w = slot_lane_words<R>(chunks[kSlotMap[submi][subki]], q);
            const auto fmas = [&](auto j, const __m256* in_of_row) {
              const __m256 wj = decode8(lane_state<R, j()>(w), kArith);
              for (int b = 0; b < NB; ++b) {
                __m256& acc = (j() & 2) ? a8[b] : ag[b];
                acc = _mm256_fmadd_ps(wj, in_of_row[b * 8], acc);
              }
            };
            // States 0, 1, 4, 5 take inputs p0..p3 into ag; 2, 3, 6, 7 the same into a8.
            const __m256* in0 = &xp[0][subki].p0;
            fmas(std::integral_constant<int, 0>(), in0);
            fmas(std::integral_constant<int, 1>(), in0 + 1);
            fmas(std::integral_constant<int, 4>(), in0 + 2);
            fmas(std::integral_constant<int, 5>(), in0 + 3);
            fmas(std::integral_constant<int, 2>(), in0);
            fmas(std::integral_constant<int, 3>(), in0 + 1);
            fmas(std::integral_constant<int, 6>(), in0 + 2);
            fmas(std::integral_constant<int, 7>(), in0 + 3);
          }
          for (int b = 0; b < NB; ++b) {
            _mm256_store_ps(accmem + 128 * b + 64 * submi + 8 * q, ag[b]);
            _mm256_store_ps(accmem + 128 * b + 64 * submi + 32 + 8 * q, a8[b]);
          }
        }
      }
    });
    for (int64_t b = 0; b < NB; ++b) {
      reduce_rows(reinterpret_cast<const float(*)[2][4][8]>(accmem + 128 * b), y + b * m + 32 * p, wscale, accum);
    }
  }
}

// Template instances by R.  Each reads the decode setting once and runs the
// whole call on that path.
template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  if (use_arith()) {
    decompress_run<R, true>(packed, W, m, k);
  } else {
    decompress_run<R, false>(packed, W, m, k);
  }
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  if (use_arith()) {
    matvec_run<R, true>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    matvec_run<R, false>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  const bool arith = use_arith();
  switch (B) {
    case 2:
      return arith ? matmul_few_run<R, true, 2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end, accmem)
                   : matmul_few_run<R, false, 2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end, accmem);
    case 3:
      return arith ? matmul_few_run<R, true, 3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end, accmem)
                   : matmul_few_run<R, false, 3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end, accmem);
    default:
      return arith ? matmul_run<R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem)
                   : matmul_run<R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem);
  }
}

void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  return with_bits(R, [&](auto r) { return decompress_impl<decltype(r)::value>(packed, W, m, k); });
}

void matvec_avx2(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  return with_bits(R, [&](auto r) {
    return matvec_impl<decltype(r)::value>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  });
}

void matmul_dispatch(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                      int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  return with_bits(R, [&](auto r) {
    return matmul_impl<decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem);
  });
}

// B <= 8: the accumulators on the stack.
void matmul_avx2(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  alignas(32) float accmem[8 * 128];
  matmul_dispatch(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end, accmem);
}

constexpr Kernels kAvx2 = {decompress_avx2, matvec_avx2, matmul_avx2, nullptr,  // no wide kernel: see Kernels
                           attend_rows,     rows_f32,    rows_i8,     nullptr};

}  // namespace

const Kernels* avx2_kernels() { return &kAvx2; }

}  // namespace zeb_cpu
