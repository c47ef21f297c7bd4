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
ZEB_ZMM_INLINE bool zmm_use_arith() { return decode_variant() != DECODE_LUT; }

// The 16 table weights g_lut32[idx[i]].
ZEB_ZMM_INLINE __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// The 16 inputs of one k-tile, lined up with the columns gamma, gamma+1,
// gamma+8, gamma+9 (gamma = 2*(i & 3)) of each element i: p[0] holds
// x[0, 2, 4, 6] in every 128-bit block, p[1] x[1, 3, 5, 7], p[2] x[8, 10, 12,
// 14], p[3] x[9, 11, 13, 15].  Built from 128-bit broadcast loads and in-block
// shuffles, so no index register is held across the walk.
struct ZmmInput {
  __m512 p[4];
};

ZEB_ZMM_INLINE ZmmInput zmm_input(const float* xc) {
  const __m512 a = _mm512_broadcast_f32x4(_mm_loadu_ps(xc));
  const __m512 b = _mm512_broadcast_f32x4(_mm_loadu_ps(xc + 4));
  const __m512 c = _mm512_broadcast_f32x4(_mm_loadu_ps(xc + 8));
  const __m512 d = _mm512_broadcast_f32x4(_mm_loadu_ps(xc + 12));
  return {{_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)),
           _mm512_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1))}};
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

// The inputs of every k-tile of x (k/16 tiles) as zmm_input lines them up,
// stored at xp[4 t + c].  A matrix-vector product of at most
// 16 * kZmmInputTiles columns reads them from there (the multiply-adds'
// memory operands): built once a call instead of once a row block, and four
// registers fewer held through the walk.  Wider matrices build them at each
// use (the buffer is on the stack: 64 KiB).
constexpr int64_t kZmmInputTiles = 256;

ZEB_ZMM_INLINE void zmm_store_inputs(const float* x, int64_t k, __m512* xp) {
  for (int64_t t = 0; t < k / 16; ++t) {
    const ZmmInput xi = zmm_input(x + 16 * t);
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) xp[4 * t + c] = xi.p[c];
  }
}

// Asks for the weights kZmmPrefetch bytes past the group at buf.  The row
// blocks of the small matrices a decode step runs one after another are read
// once, from memory; on two threads the hardware's prefetchers alone bring
// them in more slowly than the walk consumes them.
constexpr int kZmmPrefetch = 4096;

template <int R>
ZEB_ZMM_INLINE void zmm_prefetch_group(const uint16_t* buf) {
  const char* at = reinterpret_cast<const char*>(buf) + kZmmPrefetch;
  #pragma GCC unroll 8
  for (int c = 0; c < 128 * R; c += 64) __builtin_prefetch(at + c);
}

// The eight weights of vector v of a k-tile column go through the two
// accumulator chains of their lanes: states 0, 1, 4, 5 into ag (tile row rho),
// 2, 3, 6, 7 into a8 (row rho + 8), each a fused multiply-add in this order.
// The inputs xp[0..3] are a ZmmInput's vectors, or the same read from memory.
ZEB_ZMM_INLINE void zmm_fma_vector(const __m512* w, const __m512* xp, __m512& ag, __m512& a8) {
  ag = _mm512_fmadd_ps(w[0], xp[0], ag);
  ag = _mm512_fmadd_ps(w[1], xp[1], ag);
  ag = _mm512_fmadd_ps(w[4], xp[2], ag);
  ag = _mm512_fmadd_ps(w[5], xp[3], ag);
  a8 = _mm512_fmadd_ps(w[2], xp[0], a8);
  a8 = _mm512_fmadd_ps(w[3], xp[1], a8);
  a8 = _mm512_fmadd_ps(w[6], xp[2], a8);
  a8 = _mm512_fmadd_ps(w[7], xp[3], a8);
}

// The same weights through the chains of two batch rows.  Each weight is
// loaded once and used by both rows' fused multiply-adds (the empty asm keeps
// the compiler from folding the load into each of them); the chains' orders
// are those of zmm_fma_vector.
ZEB_ZMM_INLINE void zmm_fma_vector_pair(const __m512* w, const ZmmInput& x0, const ZmmInput& x1, __m512& ag0,
                                        __m512& a80, __m512& ag1, __m512& a81) {
  #pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    __m512 wj = _mm512_load_ps(reinterpret_cast<const float*>(w + j));
    asm("" : "+v"(wj));
    const int xi = (j & 1) | ((j >> 2) << 1);  // input column gamma, +1, +8, +9
    if ((j >> 1) & 1) {
      a80 = _mm512_fmadd_ps(wj, x0.p[xi], a80);
      a81 = _mm512_fmadd_ps(wj, x1.p[xi], a81);
    } else {
      ag0 = _mm512_fmadd_ps(wj, x0.p[xi], ag0);
      ag1 = _mm512_fmadd_ps(wj, x1.p[xi], ag1);
    }
  }
}

// The lane accumulators of one output vector over one row block: ag[v] and
// a8[v] for the four vectors of a k-tile column.
struct ZmmAcc {
  __m512 ag[4], a8[4];
};

ZEB_ZMM_INLINE void zmm_zero(ZmmAcc& a) {
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) a.ag[v] = a.a8[v] = _mm512_setzero_ps();
}
ZEB_ZMM_INLINE void zmm_load_acc(ZmmAcc& a, const float* mem) {
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    a.ag[v] = _mm512_load_ps(mem + 32 * v);
    a.a8[v] = _mm512_load_ps(mem + 32 * v + 16);
  }
}
ZEB_ZMM_INLINE void zmm_store_acc(const ZmmAcc& a, float* mem) {
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    _mm512_store_ps(mem + 32 * v, a.ag[v]);
    _mm512_store_ps(mem + 32 * v + 16, a.a8[v]);
  }
}

// ---------------------------------------------------------------------------
// Reduction
// ---------------------------------------------------------------------------

// Two-source permutes that put the row sums of the reduction below in row
// order (see zmm_reduce_store).
constexpr ZmmIdx32 zmm_make_rows_idx(int submi) {
  ZmmIdx32 t{};
  for (int q = 0; q < 2; ++q) {          // source q: columns v = 2q, 2q + 1
    for (int blk = 0; blk < 2; ++blk) {  // 128-bit block 2*submi + blk: tile rows of parity blk
      for (int i = 0; i < 4; ++i) {      // ag(2q), a8(2q), ag(2q+1), a8(2q+1)
        const int v = 2 * q + (i >> 1), lower = i & 1;
        const int row = 2 * v + blk + 8 * lower;
        t.d[row] = uint32_t(16 * q + 4 * (2 * submi + blk) + i);
      }
    }
  }
  return t;
}
alignas(64) constexpr ZmmIdx32 kZmmRowsIdx[2] = {zmm_make_rows_idx(0), zmm_make_rows_idx(1)};

// Pairwise sums of neighbouring elements of a and b, per 128-bit block:
// {a0 + a1, a2 + a3, b0 + b1, b2 + b3}.
ZEB_ZMM_INLINE __m512 zmm_pair_sums(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The 32 outputs of a row block.  An output row is the sum of its four lanes,
// which sit in four neighbouring elements of one accumulator (element e of
// ag[v]: m-tile e >> 3, tile lane 8v + (e & 7), tile row 2v + ((e & 7) >> 2);
// a8[v] eight rows lower), as ((q0 + q1) + (q2 + q3)); then times wscale, then
// plus the old value when accumulating.  Two rounds of pairwise sums leave the
// 32 row sums in two vectors, which two permutes put in row order.
ZEB_ZMM_INLINE void zmm_reduce_store(const ZmmAcc& a, float* yp, float wscale, bool accum) {
  __m512 p[4];
  #pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) p[v] = zmm_pair_sums(a.ag[v], a.a8[v]);
  const __m512 q0 = zmm_pair_sums(p[0], p[1]);  // per block: ag0, a80, ag1, a81
  const __m512 q1 = zmm_pair_sums(p[2], p[3]);
  const __m512 ws = _mm512_set1_ps(wscale);
  #pragma GCC unroll 2
  for (int submi = 0; submi < 2; ++submi) {
    __m512 r = _mm512_mul_ps(_mm512_permutex2var_ps(q0, zmm_load_idx(kZmmRowsIdx[submi]), q1), ws);
    if (accum) r = _mm512_add_ps(_mm512_loadu_ps(yp + 16 * submi), r);
    _mm512_storeu_ps(yp + 16 * submi, r);
  }
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// Calls fn(G) for the groups of one row block in warp-schedule order.
template <typename GroupFn>
ZEB_ZMM_INLINE void zmm_walk_groups(const Geom& g, GroupFn&& fn) {
  for (int w = 0; w < 32; ++w) {
    const int64_t this_warp_k = warp_group_count(g, w);
    for (int64_t ki = 0; ki < this_warp_k; ++ki) fn(warp_group_index(w, ki));
  }
}

template <class D, int R, bool ARITH>
void zmm_decompress_run(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  const int64_t blocks = m / 32;
  for (int64_t p = 0; p < blocks; ++p) {
    const uint16_t* base = row_block_base(packed, g, p);
    zmm_walk_groups(g, [&](int64_t G) {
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
    });
  }
}

// One matrix-vector product; the inputs of the k-tiles come from xp (stored
// by zmm_store_inputs) when STORED, else they are built at every use.  Either
// way each output row gets the same multiply-adds in the same order.
template <class D, int R, bool ARITH, bool STORED>
void zmm_matvec_walk(const uint16_t* packed, const float* x, const __m512* xp, float* y, int64_t m, int64_t k,
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    ZmmAcc acc;
    zmm_zero(acc);
    const uint16_t* base = row_block_base(packed, g, p);
    zmm_walk_groups(g, [&](int64_t G) {
      const uint16_t* buf = base + 64 * R * G;
      zmm_prefetch_group<R>(buf);
      #pragma GCC unroll 2
      for (int subki = 0; subki < 2; ++subki) {
        ZmmWin<R> win[4];
        zmm_column_windows<R>(buf, subki, win);
        ZmmInput built;
        const __m512* xi;
        if constexpr (STORED) {
          xi = xp + 4 * (2 * G + subki);
        } else {
          built = zmm_input(x + 16 * (2 * G + subki));
          xi = built.p;
        }
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
          const ZmmWeights<D, R, ARITH> wt(win[v]);
          zmm_fma_vector(wt.w, xi, acc.ag[v], acc.a8[v]);
        }
      }
    });
    zmm_reduce_store(acc, y + 32 * p, wscale, accum);
  }
}

template <class D, int R, bool ARITH>
void zmm_matvec_run(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, float wscale,
                    bool accum, int64_t blk_begin, int64_t blk_end) {
  if (k <= 16 * kZmmInputTiles) {
    alignas(64) __m512 xp[4 * kZmmInputTiles];
    zmm_store_inputs(x, k, xp);
    zmm_matvec_walk<D, R, ARITH, true>(packed, x, xp, y, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matvec_walk<D, R, ARITH, false>(packed, x, nullptr, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

// Groups decoded at a time by the batch kernel: their weights (4 KiB a group)
// stay in the L1 cache while every batch row passes over them.
constexpr int kZmmChunkGroups = 2;

// The batch product for any B: each row block's weights are decoded once, a
// chunk of groups at a time, into a stack buffer, and every batch row (two at
// a time, their accumulators in registers) runs the matvec's chains over the
// chunk.  Between chunks the lane accumulators of all rows wait in accmem
// (B * 128 floats, 64-byte aligned).  Every row gets exactly the matvec's
// additions in the matvec's order, so each output row has the bits matvec
// would give it.
template <class D, int R, bool ARITH>
void zmm_matmul_run(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                    float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) __m512 cols[2 * kZmmChunkGroups][32];  // [column][8 v + j]
  const float* col_x[2 * kZmmChunkGroups];            // the columns' inputs in row 0
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const __m512 zero = _mm512_setzero_ps();
    for (int64_t i = 0; i < 128 * B; i += 16) _mm512_store_ps(accmem + i, zero);
    const uint16_t* base = row_block_base(packed, g, p);
    int ncols = 0;
    // Every batch row over the decoded columns, two rows at a time.
    const auto run_chunk = [&]() {
      int64_t b = 0;
      for (; b + 1 < B; b += 2) {
        ZmmAcc a0, a1;
        zmm_load_acc(a0, accmem + 128 * b);
        zmm_load_acc(a1, accmem + 128 * (b + 1));
        for (int c = 0; c < ncols; ++c) {
          const ZmmInput x0 = zmm_input(col_x[c] + b * k);
          const ZmmInput x1 = zmm_input(col_x[c] + (b + 1) * k);
          #pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) zmm_fma_vector_pair(&cols[c][8 * v], x0, x1, a0.ag[v], a0.a8[v], a1.ag[v], a1.a8[v]);
        }
        zmm_store_acc(a0, accmem + 128 * b);
        zmm_store_acc(a1, accmem + 128 * (b + 1));
      }
      if (b < B) {
        ZmmAcc a0;
        zmm_load_acc(a0, accmem + 128 * b);
        for (int c = 0; c < ncols; ++c) {
          const ZmmInput x0 = zmm_input(col_x[c] + b * k);
          #pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) zmm_fma_vector(&cols[c][8 * v], x0.p, a0.ag[v], a0.a8[v]);
        }
        zmm_store_acc(a0, accmem + 128 * b);
      }
      ncols = 0;
    };
    zmm_walk_groups(g, [&](int64_t G) {
      const uint16_t* buf = base + 64 * R * G;
      zmm_prefetch_group<R>(buf);
      #pragma GCC unroll 2
      for (int subki = 0; subki < 2; ++subki) {
        ZmmWin<R> win[4];
        zmm_column_windows<R>(buf, subki, win);
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
          const ZmmWeights<D, R, ARITH> wt(win[v]);
          #pragma GCC unroll 8
          for (int j = 0; j < 8; ++j) cols[ncols][8 * v + j] = wt.w[j];
        }
        col_x[ncols++] = x + 32 * G + 16 * subki;
      }
      if (ncols == 2 * kZmmChunkGroups) run_chunk();
    });
    if (ncols > 0) run_chunk();
    for (int64_t b = 0; b < B; ++b) {
      ZmmAcc a;
      zmm_load_acc(a, accmem + 128 * b);
      zmm_reduce_store(a, y + b * m + 32 * p, wscale, accum);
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
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  if (zmm_use_arith()) {
    zmm_matmul_run<D, R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem);
  } else {
    zmm_matmul_run<D, R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem);
  }
}

// The table's entries: the instance of the matrix's R.
template <class D>
void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  return with_bits(R, [&](auto r) { return zmm_decompress_impl<D, decltype(r)::value>(packed, W, m, k); });
}

template <class D>
void zmm_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R, float wscale,
                bool accum, int64_t blk_begin, int64_t blk_end) {
  return with_bits(R, [&](auto r) {
    return zmm_matvec_impl<D, decltype(r)::value>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  });
}

// B <= 8: the lane accumulators on the stack.
template <class D>
void zmm_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  alignas(64) float accmem[8 * 128];
  return with_bits(R, [&](auto r) {
    return zmm_matmul_impl<D, decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, accmem);
  });
}
