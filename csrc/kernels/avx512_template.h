// AVX-512 trellis kernels: decompress, matvec and matmul, written once as
// templates over a decode policy D and the bit width R.
//
// This file is not a normal header.  A tier translation unit includes it
// *inside its own anonymous namespace* (within namespace zeb_cpu), after
// <immintrin.h>, "kernels.h" and "layout.h" have been
// included at file scope.  Every function and table below therefore has
// internal linkage and is compiled separately, with that tier's code
// generation flags, in each tier: no instantiation can ever be shared (or
// merged by the linker) between the AVX-512 and the AVX-512 FP16 builds.  The
// file includes nothing itself.
//
// The policy D supplies one static member,
//     static __m512 decode16(__m512i s, bool arith);
// turning 16 states (int32 lanes, 0..65535) into their 16 fp32 weights: the
// gather from g_lut32 when arith is false (zmm_lut_gather), else the
// arithmetic 3INST decode.  Both must give the g_lut32 bits for every state.
//
// Walk and order of accumulation
// ------------------------------
// A row block (32 output rows) is walked group by group in the warp schedule
// (warp w = 0..31, then ki), each group k-tile column by k-tile column
// (subki 0, then 1).  Every tile lane l (0..31) of every tile (m-tile submi)
// owns two fp32 accumulators: "ag" for its tile row l >> 2 and "a8" for the
// row eight lower.  Per k-tile, with x0..x3 the inputs of the lane's columns
// gamma, gamma+1, gamma+8, gamma+9 (gamma = 2*(l & 3)), each accumulator takes
// four fused multiply-adds in this order:
//     ag = fma(w0, x0, ag); ag = fma(w1, x1, ag); ag = fma(w4, x2, ag); ag = fma(w5, x3, ag);
//     a8 = fma(w2, x0, a8); a8 = fma(w3, x1, a8); a8 = fma(w6, x2, a8); a8 = fma(w7, x3, a8);
// (wj = weight of state j of the lane).  After the walk the accumulators are
// laid out as accbuf[submi][half][h][i] (tile lane 16h + i, half 0 = ag,
// half 1 = a8) and every output row is ((q[0] + q[1]) + (q[2] + q[3])) * wscale
// over its four lanes q = accbuf[submi][half][h] + 4*rq, the old y value being
// added last.  This is, lane for lane, the order of the AVX2 tier, so both
// tiers give the same bits.
//
// Register lane order
// -------------------
// Inside the walk a 512-bit vector does not hold 16 lanes of one tile.  For
// one k-tile column the two tiles (submi 0 and 1) are covered by four
// vectors v = 0..3; element e of vector v is tile lane 8v + (e & 7) of the
// tile in m-tile e >> 3.  Lanes 8v..8v+8 of a group sit close together in
// memory for every R, so each vector's states come out of one or two
// permutes.  The assignment of tile lanes to elements is the same for every
// group and both k-tile columns, so every element runs the chain above for
// one fixed lane; the element's input column offset gamma = 2*((e & 7) & 3) =
// 2*(e & 3) is the same as in a plain 16-lane vector, hence the input
// permutations px0..px3 are the plain ones too.  Only when the accumulators
// are written out for the reduction do the elements go back to accbuf's
// [submi][half][h][i] order.
//
// Windows
// -------
// State j of lane l is the 16-bit window (ext >> R*(8 - j)) & 0xFFFF of
// ext = chunk(l) * 2^16 + cont(l) (8R + 16 bits).  The vector unpack builds,
// for each vector, one or two 32-bit slices of ext per element ("windows"),
// from which every state is a shift, a mask or a byte shuffle, or two of them
// (zmm_field16):
//   R = 1: E  = ext (24 bits)                       states j = 0..7 at shift 8 - j
//   R = 2: E  = ext (32 bits)                       states j = 0..7 at shift 16 - 2j
//   R = 3: W1 = ext >> 8, W0 = ext mod 2^32         j = 0..5 from W1 (shift 16 - 3j), j = 6, 7 from W0
//   R = 4: W1 = ext >> 16 (the chunk), W0 = ext mod 2^32   j = 0..4 from W1, j = 5..7 from W0
// The states equal those of unpack_group_states<R>; they are never stored.

#pragma once

// The decode, unpack and state helpers must be inlined into the walk loops
// (their results are meant to stay in registers); the default inliner gives
// up on them because they are large once expanded.
#define ZEB_ZMM_INLINE [[gnu::always_inline]] inline

// ---------------------------------------------------------------------------
// Small shared pieces
// ---------------------------------------------------------------------------

// True unless the table path is requested; DECODE_AUTO and DECODE_ARITH both
// select the arithmetic decode in the AVX-512 tiers.
ZEB_ZMM_INLINE bool zmm_use_arith() { return g_decode_variant != DECODE_LUT; }

// The 16 table weights g_lut32[idx[i]].
ZEB_ZMM_INLINE __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// Lane i = base + 2*(i & 3): with base 0, 1, 8, 9 this lines a k-tile's 16
// inputs up with the columns gamma, gamma+1, gamma+8, gamma+9 of each lane.
ZEB_ZMM_INLINE __m512i zmm_pidx(int base) {
  return _mm512_add_epi32(_mm512_set1_epi32(base),
                          _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
}

// Index tables for the permutes, built at compile time (constant-initialised
// static data; no code runs at load time).
struct alignas(64) ZmmIdx16 {
  uint16_t w[32];
};
struct alignas(64) ZmmIdx32 {
  uint32_t d[16];
};

// R = 2: element e of vector v is the window E = chunk(l) << 16 | chunk(l + 1)
// of lane l = 8v + (e & 7), slot 2*subki + (e >> 3).  Taken from the words of
// lanes 8v..8v+7 (first table) and 8v+8.. (second table): lane i's chunk of
// slot s is word 4i + s.
constexpr ZmmIdx16 zmm_make_r2_idx(int subki) {
  ZmmIdx16 t{};
  for (int e = 0; e < 16; ++e) {
    const int s = 2 * subki + (e >> 3), i = e & 7;
    t.w[2 * e] = uint16_t(4 * (i + 1) + s);  // low half: next lane's chunk
    t.w[2 * e + 1] = uint16_t(4 * i + s);    // high half: own chunk
  }
  return t;
}

// R = 4: element e picks dword 4i + 2*subki + (e >> 3) (the chunk of lane i)
// from the 32 dwords of lanes 8v..8v+7.
constexpr ZmmIdx32 zmm_make_r4_chunk_idx(int subki) {
  ZmmIdx32 t{};
  for (int e = 0; e < 16; ++e) t.d[e] = uint32_t(4 * (e & 7) + 2 * subki + (e >> 3));
  return t;
}

// R = 4: W0 = (chunk(l) & 0xFFFF) << 16 | chunk(l + 1) >> 16, from the chunk
// vectors of v (first table) and v + 1 (second table).
constexpr ZmmIdx16 zmm_make_r4_w0_idx() {
  ZmmIdx16 t{};
  for (int e = 0; e < 16; ++e) {
    const int i = e & 7;
    t.w[2 * e] = uint16_t(i < 7 ? 2 * (e + 1) + 1 : 32 + 2 * (e & 8) + 1);  // next chunk, high half
    t.w[2 * e + 1] = uint16_t(2 * e);                                          // own chunk, low half
  }
  return t;
}

// R = 3: a lane's 12 bytes hold its four 24-bit chunks (slot s at byte 3s);
// the two slots of k-tile column subki are the three words 3*subki.. of the
// lane.  The first permute puts, into 128-bit block i, the three words of
// lane l0 + i followed by those of lane l0 + i + 1 (source: 32 words starting
// at lane l0's word 3*subki).
constexpr ZmmIdx16 zmm_make_r3_stage_idx(int offset) {
  ZmmIdx16 t{};
  for (int i = 0; i < 4; ++i) {
    for (int m = 0; m < 6; ++m) t.w[8 * i + m] = uint16_t(offset + 6 * i + (m < 3 ? m : m + 3));
    t.w[8 * i + 6] = uint16_t(offset);
    t.w[8 * i + 7] = uint16_t(offset);
  }
  return t;
}

// R = 3: regroup two staged vectors (lanes l0..l0+3 and l0+4..l0+7, each
// 128-bit block = {W1 slot a, W1 slot b, W0 slot a, W0 slot b}) into the
// vector order; which = 0 for W1, 2 for W0.
constexpr ZmmIdx32 zmm_make_r3_gather_idx(int which) {
  ZmmIdx32 t{};
  for (int e = 0; e < 16; ++e) {
    const int i = e & 7;
    t.d[e] = uint32_t(16 * (i >> 2) + 4 * (i & 3) + which + (e >> 3));
  }
  return t;
}

// R = 1: a lane's two words are its four 8-bit chunks (slot s = byte s); the
// two slots of column subki form word 2l + subki.  Per element, D1 = {word of
// lane r + 1, word of lane r} and D2 = {word of lane r + 2, word of lane
// r + 1} (low half first), where r is the lane counted from the first table
// (lanes 16*(v >> 1)..; the second table holds the lanes that follow, with
// lane 0 after lane 31).
constexpr ZmmIdx16 zmm_make_r1_idx(int vodd, int subki, int ahead) {
  ZmmIdx16 t{};
  for (int e = 0; e < 16; ++e) {
    const int r = 8 * vodd + (e & 7);
    t.w[2 * e] = uint16_t(2 * (r + 1 + ahead) + subki);
    t.w[2 * e + 1] = uint16_t(2 * (r + ahead) + subki);
  }
  return t;
}

alignas(64) constexpr ZmmIdx16 kZmmR2Idx[2] = {zmm_make_r2_idx(0), zmm_make_r2_idx(1)};
alignas(64) constexpr ZmmIdx32 kZmmR4ChunkIdx[2] = {zmm_make_r4_chunk_idx(0), zmm_make_r4_chunk_idx(1)};
alignas(64) constexpr ZmmIdx16 kZmmR4W0Idx = zmm_make_r4_w0_idx();
alignas(64) constexpr ZmmIdx16 kZmmR3StageIdx = zmm_make_r3_stage_idx(0);
// Stage index for the block that wraps round to lane 0: its source is the
// group's last 32 words followed by its first 32 (offset 8 + 3*subki).
alignas(64) constexpr ZmmIdx16 kZmmR3WrapIdx[2] = {zmm_make_r3_stage_idx(8), zmm_make_r3_stage_idx(11)};
alignas(64) constexpr ZmmIdx32 kZmmR3GatherIdx[2] = {zmm_make_r3_gather_idx(0), zmm_make_r3_gather_idx(2)};
alignas(64) constexpr ZmmIdx16 kZmmR1Idx[2][2][2] = {
    {{zmm_make_r1_idx(0, 0, 0), zmm_make_r1_idx(0, 0, 1)}, {zmm_make_r1_idx(0, 1, 0), zmm_make_r1_idx(0, 1, 1)}},
    {{zmm_make_r1_idx(1, 0, 0), zmm_make_r1_idx(1, 0, 1)}, {zmm_make_r1_idx(1, 1, 0), zmm_make_r1_idx(1, 1, 1)}},
};

ZEB_ZMM_INLINE __m512i zmm_load_idx(const ZmmIdx16& t) { return _mm512_load_si512(t.w); }
ZEB_ZMM_INLINE __m512i zmm_load_idx(const ZmmIdx32& t) { return _mm512_load_si512(t.d); }

// ---------------------------------------------------------------------------
// Vector unpack: windows of the four vectors of one k-tile column
// ---------------------------------------------------------------------------

template <int R>
struct ZmmWin;
template <>
struct ZmmWin<1> {
  __m512i e;
};
template <>
struct ZmmWin<2> {
  __m512i e;
};
template <>
struct ZmmWin<3> {
  __m512i w1, w0;
};
template <>
struct ZmmWin<4> {
  __m512i w1, w0;
};

// zmm_column_windows<R>(buf, subki, win): the windows of vectors v = 0..3 for
// k-tile column subki of the group at buf (64*R words).
template <int R>
void zmm_column_windows(const uint16_t* buf, int subki, ZmmWin<R> win[4]);

template <>
ZEB_ZMM_INLINE void zmm_column_windows<1>(const uint16_t* buf, int subki, ZmmWin<1> win[4]) {
  const __m512i z0 = _mm512_loadu_si512(buf);
  const __m512i z1 = _mm512_loadu_si512(buf + 32);
  // E = c(l) << 16 | c(l + 1) << 8 | c(l + 2) of the element's slot.  D1 holds
  // {word of lane l + 1, word of lane l}, D2 the word of lane l + 2 in its low
  // half; m-tile 0 elements take the low byte of each word, m-tile 1 elements
  // the high byte.  Per 128-bit block (dwords d = 0..3) the shuffles read
  // byte 4d + k.
  const __m512i sx0 = _mm512_set4_epi32(int(0x800E0C80u), int(0x800A0880u), int(0x80060480u), int(0x80020080u));
  const __m512i sx1 = _mm512_set4_epi32(int(0x800F0D80u), int(0x800B0980u), int(0x80070580u), int(0x80030180u));
  const __m512i sy0 = _mm512_set4_epi32(int(0x8080800Cu), int(0x80808008u), int(0x80808004u), int(0x80808000u));
  const __m512i sy1 = _mm512_set4_epi32(int(0x8080800Du), int(0x80808009u), int(0x80808005u), int(0x80808001u));
  const __m512i ctlx = _mm512_inserti64x4(sx0, _mm512_castsi512_si256(sx1), 1);
  const __m512i ctly = _mm512_inserti64x4(sy0, _mm512_castsi512_si256(sy1), 1);
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    const __m512i a = (v < 2) ? z0 : z1;
    const __m512i b = (v < 2) ? z1 : z0;
    const __m512i d1 = _mm512_permutex2var_epi16(a, zmm_load_idx(kZmmR1Idx[v & 1][subki][0]), b);
    const __m512i d2 = _mm512_permutex2var_epi16(a, zmm_load_idx(kZmmR1Idx[v & 1][subki][1]), b);
    win[v].e = _mm512_or_si512(_mm512_shuffle_epi8(d1, ctlx), _mm512_shuffle_epi8(d2, ctly));
  }
}

template <>
ZEB_ZMM_INLINE void zmm_column_windows<2>(const uint16_t* buf, int subki, ZmmWin<2> win[4]) {
  const __m512i idx = zmm_load_idx(kZmmR2Idx[subki]);
  __m512i z[4];
  #pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) z[q] = _mm512_loadu_si512(buf + 32 * q);
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) win[v].e = _mm512_permutex2var_epi16(z[v], idx, z[(v + 1) & 3]);
}

template <>
ZEB_ZMM_INLINE void zmm_column_windows<3>(const uint16_t* buf, int subki, ZmmWin<3> win[4]) {
  const __m512i stage = zmm_load_idx(kZmmR3StageIdx);
  // Per 128-bit block: own bytes 0..5 = a0 a1 a2 b0 b1 b2 (slots a, b of the
  // lane), next lane's bytes 6..11.  W1 = c << 8 | c' >> 16 and
  // W0 = c << 16 | c' >> 8 (mod 2^32) for a and b.
  const __m512i ctl = _mm512_set4_epi32(int(0x04030B0Au), int(0x01000807u), int(0x0504030Bu), int(0x02010008u));
  const __m512i g1 = zmm_load_idx(kZmmR3GatherIdx[0]);
  const __m512i g0 = zmm_load_idx(kZmmR3GatherIdx[1]);
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    __m512i s[2];
    #pragma GCC unroll 2
    for (int t = 0; t < 2; ++t) {
      if (v == 3 && t == 1) {
        const __m512i last = _mm512_loadu_si512(buf + 160);
        const __m512i first = _mm512_loadu_si512(buf);
        s[t] = _mm512_permutex2var_epi16(last, zmm_load_idx(kZmmR3WrapIdx[subki]), first);
      } else {
        s[t] = _mm512_permutexvar_epi16(stage, _mm512_loadu_si512(buf + 48 * v + 24 * t + 3 * subki));
      }
      s[t] = _mm512_shuffle_epi8(s[t], ctl);
    }
    win[v].w1 = _mm512_permutex2var_epi32(s[0], g1, s[1]);
    win[v].w0 = _mm512_permutex2var_epi32(s[0], g0, s[1]);
  }
}

template <>
ZEB_ZMM_INLINE void zmm_column_windows<4>(const uint16_t* buf, int subki, ZmmWin<4> win[4]) {
  const __m512i cidx = zmm_load_idx(kZmmR4ChunkIdx[subki]);
  const __m512i widx = zmm_load_idx(kZmmR4W0Idx);
  __m512i c[4];
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    c[v] = _mm512_permutex2var_epi32(_mm512_loadu_si512(buf + 64 * v), cidx,
                                     _mm512_loadu_si512(buf + 64 * v + 32));
  }
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    win[v].w1 = c[v];
    win[v].w0 = _mm512_permutex2var_epi16(c[v], widx, c[(v + 1) & 3]);
  }
}

// Bytes 1 and 2 of every dword moved to bytes 0 and 1, the rest cleared:
// (w >> 8) & 0xFFFF in one byte shuffle.
ZEB_ZMM_INLINE __m512i zmm_mid16(__m512i w) {
  const __m512i ctl = _mm512_set4_epi32(int(0x80800E0Du), int(0x80800A09u), int(0x80800605u), int(0x80800201u));
  return _mm512_shuffle_epi8(w, ctl);
}

// (w >> SH) & 0xFFFF.  A field at SH >= 8 is taken as bytes 1..2 of
// w >> (SH - 8), one at SH < 8 as the low half of w >> SH: for R = 2 and R = 4
// the states pair up (SH and SH - 8 use the same shifted window, which the
// compiler computes once), so most states cost a single operation.
template <int SH>
ZEB_ZMM_INLINE __m512i zmm_field16(__m512i w) {
  if constexpr (SH == 16) {
    return _mm512_srli_epi32(w, 16);
  } else if constexpr (SH == 8) {
    return zmm_mid16(w);
  } else if constexpr (SH > 8) {
    return zmm_mid16(_mm512_srli_epi32(w, SH - 8));
  } else if constexpr (SH == 0) {
    return _mm512_and_si512(w, _mm512_set1_epi32(0xFFFF));
  } else {
    return _mm512_and_si512(_mm512_srli_epi32(w, SH), _mm512_set1_epi32(0xFFFF));
  }
}

// State J of the vector's elements, from its windows.
template <int R, int J>
ZEB_ZMM_INLINE __m512i zmm_state(const ZmmWin<R>& w) {
  if constexpr (R == 1) {
    return zmm_field16<8 - J>(w.e);
  } else if constexpr (R == 2) {
    return zmm_field16<16 - 2 * J>(w.e);
  } else if constexpr (R == 3) {
    if constexpr (J <= 5) {
      return zmm_field16<16 - 3 * J>(w.w1);
    } else {
      return zmm_field16<24 - 3 * J>(w.w0);
    }
  } else {
    if constexpr (J <= 4) {
      return zmm_field16<16 - 4 * J>(w.w1);
    } else {
      return zmm_field16<32 - 4 * J>(w.w0);
    }
  }
}

// The eight weights of one vector.
template <class D, int R, bool ARITH>
struct ZmmWeights {
  __m512 w[8];
  ZEB_ZMM_INLINE explicit ZmmWeights(const ZmmWin<R>& win) {
    w[0] = D::decode16(zmm_state<R, 0>(win), ARITH);
    w[1] = D::decode16(zmm_state<R, 1>(win), ARITH);
    w[2] = D::decode16(zmm_state<R, 2>(win), ARITH);
    w[3] = D::decode16(zmm_state<R, 3>(win), ARITH);
    w[4] = D::decode16(zmm_state<R, 4>(win), ARITH);
    w[5] = D::decode16(zmm_state<R, 5>(win), ARITH);
    w[6] = D::decode16(zmm_state<R, 6>(win), ARITH);
    w[7] = D::decode16(zmm_state<R, 7>(win), ARITH);
  }
};

// ---------------------------------------------------------------------------
// Reduction
// ---------------------------------------------------------------------------

// Writes the accumulators of vector v (ag: half 0, a8: half 1) into
// accbuf[submi][half][h][i] (tile lane 16h + i): the low 256 bits of each
// are m-tile 0's lanes 8v..8v+7, the high 256 bits m-tile 1's.  (The upper
// half is extracted as four doubles: the 8-float extract needs AVX512DQ.)
ZEB_ZMM_INLINE void zmm_store_lanes(float (*accbuf)[2][2][16], int v, __m512 ag, __m512 a8) {
  const int h = v >> 1, i0 = 8 * (v & 1);
  _mm256_store_ps(&accbuf[0][0][h][i0], _mm512_castps512_ps256(ag));
  _mm256_store_ps(&accbuf[1][0][h][i0], _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(ag), 1)));
  _mm256_store_ps(&accbuf[0][1][h][i0], _mm512_castps512_ps256(a8));
  _mm256_store_ps(&accbuf[1][1][h][i0], _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a8), 1)));
}

// Row r = 16 submi + 8 half + 4 h + rq takes ((q[0] + q[1]) + (q[2] + q[3])) *
// wscale over q = accbuf[submi][half][h] + 4 rq; the old y is added last.
inline void zmm_reduce_rows(const float (*accbuf)[2][2][16], float* yp, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int h = 0; h < 2; ++h) {
        for (int rq = 0; rq < 4; ++rq) {
          const float* q4 = accbuf[submi][half][h] + 4 * rq;
          const float v = ((q4[0] + q4[1]) + (q4[2] + q4[3])) * wscale;
          const int row = 16 * submi + 8 * half + 4 * h + rq;
          yp[row] = accum ? yp[row] + v : v;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

template <class D, int R, bool ARITH>
void zmm_decompress_run(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  const int64_t blocks = m / 32;
  for (int64_t p = 0; p < blocks; ++p) {
    const uint16_t* base = row_block_base(packed, g, p);
    for (int w = 0; w < 32; ++w) {
      const int64_t this_warp_k = warp_group_count(g, w);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t G = warp_group_index(w, ki);
        const uint16_t* buf = base + 64 * R * G;
        #pragma GCC unroll 2
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 2 * G + subki;
          ZmmWin<R> win[4];
          zmm_column_windows<R>(buf, subki, win);
          #pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) {
            const ZmmWeights<D, R, ARITH> wt(win[v]);
            // Exact conversion: every decoded weight is an fp16 value (or +0).
            __m256i hv[8];
            #pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) hv[j] = _mm512_cvtps_ph(wt.w[j], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // States 0,1 / 4,5 / 2,3 / 6,7 give the column pairs gamma, gamma+1
            // of the left / right half of tile rows rho / rho + 8.  Interleaving
            // them yields, per 128-bit block, eight consecutive columns of one
            // row: low block m-tile 0, high block m-tile 1; unpacklo covers tile
            // row 2v (+8), unpackhi row 2v + 1 (+8).
            #pragma GCC unroll 2
            for (int lower = 0; lower < 2; ++lower) {
              const int j0 = 2 * lower;
              const __m256i l_lo = _mm256_unpacklo_epi16(hv[j0], hv[j0 + 1]);
              const __m256i l_hi = _mm256_unpackhi_epi16(hv[j0], hv[j0 + 1]);
              const __m256i r_lo = _mm256_unpacklo_epi16(hv[j0 + 4], hv[j0 + 5]);
              const __m256i r_hi = _mm256_unpackhi_epi16(hv[j0 + 4], hv[j0 + 5]);
              const int64_t tr = 2 * v + 8 * lower;
              uint16_t* c0 = W + (32 * p + tr) * k + 16 * k_tile;  // m-tile 0
              uint16_t* c1 = c0 + 16 * k;                           // m-tile 1
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(c0), _mm256_permute2x128_si256(l_lo, r_lo, 0x20));
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(c1), _mm256_permute2x128_si256(l_lo, r_lo, 0x31));
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(c0 + k), _mm256_permute2x128_si256(l_hi, r_hi, 0x20));
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(c1 + k), _mm256_permute2x128_si256(l_hi, r_hi, 0x31));
            }
          }
        }
      }
    }
  }
}

template <class D, int R, bool ARITH>
void zmm_matvec_run(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, float wscale,
                    bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px0 = zmm_pidx(0), px1 = zmm_pidx(1), px2 = zmm_pidx(8), px3 = zmm_pidx(9);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    __m512 ag[4], a8[4];
    #pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) ag[v] = a8[v] = _mm512_setzero_ps();
    const uint16_t* base = row_block_base(packed, g, p);
    for (int w = 0; w < 32; ++w) {
      const int64_t this_warp_k = warp_group_count(g, w);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t G = warp_group_index(w, ki);
        const uint16_t* buf = base + 64 * R * G;
        #pragma GCC unroll 2
        for (int subki = 0; subki < 2; ++subki) {
          const __m512 xt = _mm512_loadu_ps(x + 16 * (2 * G + subki));
          const __m512 xp0 = _mm512_permutexvar_ps(px0, xt);
          const __m512 xp1 = _mm512_permutexvar_ps(px1, xt);
          const __m512 xp2 = _mm512_permutexvar_ps(px2, xt);
          const __m512 xp3 = _mm512_permutexvar_ps(px3, xt);
          ZmmWin<R> win[4];
          zmm_column_windows<R>(buf, subki, win);
          #pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) {
            const ZmmWeights<D, R, ARITH> wt(win[v]);
            __m512 a = ag[v], b = a8[v];
            a = _mm512_fmadd_ps(wt.w[0], xp0, a);
            a = _mm512_fmadd_ps(wt.w[1], xp1, a);
            a = _mm512_fmadd_ps(wt.w[4], xp2, a);
            a = _mm512_fmadd_ps(wt.w[5], xp3, a);
            b = _mm512_fmadd_ps(wt.w[2], xp0, b);
            b = _mm512_fmadd_ps(wt.w[3], xp1, b);
            b = _mm512_fmadd_ps(wt.w[6], xp2, b);
            b = _mm512_fmadd_ps(wt.w[7], xp3, b);
            ag[v] = a;
            a8[v] = b;
          }
        }
      }
    }
    alignas(64) float accbuf[2][2][2][16];
    #pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) zmm_store_lanes(accbuf, v, ag[v], a8[v]);
    zmm_reduce_rows(accbuf, y + 32 * p, wscale, accum);
  }
}

template <class D, int R, bool ARITH>
void zmm_matmul_run(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                    float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px0 = zmm_pidx(0), px1 = zmm_pidx(1), px2 = zmm_pidx(8), px3 = zmm_pidx(9);
  // acc[b][half][v]: the running accumulators in register lane order;
  // xq[b][c]: the permuted inputs of the current k-tile.
  alignas(64) float acc[8][2][4][16];
  alignas(64) float xq[8][4][16];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t b = 0; b < B; ++b) {
      #pragma GCC unroll 2
      for (int half = 0; half < 2; ++half) {
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) _mm512_store_ps(acc[b][half][v], _mm512_setzero_ps());
      }
    }
    const uint16_t* base = row_block_base(packed, g, p);
    for (int w = 0; w < 32; ++w) {
      const int64_t this_warp_k = warp_group_count(g, w);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t G = warp_group_index(w, ki);
        const uint16_t* buf = base + 64 * R * G;
        #pragma GCC unroll 2
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 2 * G + subki;
          for (int64_t b = 0; b < B; ++b) {
            const __m512 xt = _mm512_loadu_ps(x + b * k + 16 * k_tile);
            _mm512_store_ps(xq[b][0], _mm512_permutexvar_ps(px0, xt));
            _mm512_store_ps(xq[b][1], _mm512_permutexvar_ps(px1, xt));
            _mm512_store_ps(xq[b][2], _mm512_permutexvar_ps(px2, xt));
            _mm512_store_ps(xq[b][3], _mm512_permutexvar_ps(px3, xt));
          }
          ZmmWin<R> win[4];
          zmm_column_windows<R>(buf, subki, win);
          #pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) {
            const ZmmWeights<D, R, ARITH> wt(win[v]);
            for (int64_t b = 0; b < B; ++b) {
              __m512 a = _mm512_load_ps(acc[b][0][v]);
              __m512 c = _mm512_load_ps(acc[b][1][v]);
              a = _mm512_fmadd_ps(wt.w[0], _mm512_load_ps(xq[b][0]), a);
              a = _mm512_fmadd_ps(wt.w[1], _mm512_load_ps(xq[b][1]), a);
              a = _mm512_fmadd_ps(wt.w[4], _mm512_load_ps(xq[b][2]), a);
              a = _mm512_fmadd_ps(wt.w[5], _mm512_load_ps(xq[b][3]), a);
              c = _mm512_fmadd_ps(wt.w[2], _mm512_load_ps(xq[b][0]), c);
              c = _mm512_fmadd_ps(wt.w[3], _mm512_load_ps(xq[b][1]), c);
              c = _mm512_fmadd_ps(wt.w[6], _mm512_load_ps(xq[b][2]), c);
              c = _mm512_fmadd_ps(wt.w[7], _mm512_load_ps(xq[b][3]), c);
              _mm512_store_ps(acc[b][0][v], a);
              _mm512_store_ps(acc[b][1][v], c);
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b) {
      alignas(64) float accbuf[2][2][2][16];
      #pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        zmm_store_lanes(accbuf, v, _mm512_load_ps(acc[b][0][v]), _mm512_load_ps(acc[b][1][v]));
      }
      zmm_reduce_rows(accbuf, y + b * m + 32 * p, wscale, accum);
    }
  }
}

template <class D, int R>
void zmm_decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  if (zmm_use_arith()) {
    zmm_decompress_run<D, R, true>(packed, W, m, k);
  } else {
    zmm_decompress_run<D, R, false>(packed, W, m, k);
  }
}

template <class D, int R>
void zmm_matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, float wscale,
                     bool accum, int64_t blk_begin, int64_t blk_end) {
  if (zmm_use_arith()) {
    zmm_matvec_run<D, R, true>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matvec_run<D, R, false>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

template <class D, int R>
void zmm_matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  if (zmm_use_arith()) {
    zmm_matmul_run<D, R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matmul_run<D, R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

// R dispatch: 1, 2, 3 select their instance, anything else the R = 4 one.
template <class D>
void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  switch (R) {
    case 1: return zmm_decompress_impl<D, 1>(packed, W, m, k);
    case 2: return zmm_decompress_impl<D, 2>(packed, W, m, k);
    case 3: return zmm_decompress_impl<D, 3>(packed, W, m, k);
    default: return zmm_decompress_impl<D, 4>(packed, W, m, k);
  }
}

template <class D>
void zmm_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R, float wscale,
                bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matvec_impl<D, 1>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matvec_impl<D, 2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matvec_impl<D, 3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matvec_impl<D, 4>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

template <class D>
void zmm_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matmul_impl<D, 1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matmul_impl<D, 2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matmul_impl<D, 3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matmul_impl<D, 4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}
