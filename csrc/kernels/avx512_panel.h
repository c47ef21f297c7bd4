// AVX-512 wide product: any number B of input rows, each row block of the
// matrix decoded once into a column-major panel and multiplied by a register
// tile of 12 input rows x 32 output rows.
//
// Like avx512_template.h, this file is included by an AVX-512 tier's
// translation unit inside its own anonymous namespace, after that template:
// every function below is private to the tier and compiled with its flags.
//
// Panel.  For the groups G0 .. G0 + n - 1 of row block p (columns 32 G0 ..
// 32 (G0 + n) - 1, in natural order), the panel holds the decoded weights
// column by column: panel[32 c + r] = W[32 p + r][32 G0 + c].  A column of a
// tile (16 rows tr at column tc) is 8 tile lanes 4t + q (q = (tc & 7) >> 1,
// rows t and t + 8) at states j0 = 4 (tc >> 3) + (tc & 1) and j0 + 2, so its
// 16 states come out of the lane windows by one gather of lanes and one
// shift per element.
//
// Order of accumulation.  Every output is a sum over the columns in natural
// order, a chunk of kZmmPanelGroups groups (128 columns) at a time: within a
// chunk a fresh fp32 accumulator takes one fused multiply-add per column, and
// the chunk's sum is then added to the running total.  Then times wscale, then
// plus the old y when accumulating.  (This is not the matvec's order: the
// wide product's results agree with it up to fp32 rounding.)  Each output is
// computed by one call whatever the thread split, so the bits do not depend
// on the number of threads.

// Groups per panel chunk: 16 KiB of weights, which stay in the L1 cache with
// the 12 input rows' slices while the rows pass over them.
constexpr int kZmmPanelGroups = 4;

// Input rows per register tile: 12 rows x 2 vectors of accumulators.
constexpr int kZmmTileRows = 12;

// Per-element lane gather of a tile column: element e takes lane 4 (e & 7) + q.
constexpr ZmmIdx32 zmm_make_column_lanes(int q) {
  ZmmIdx32 t{};
  for (int e = 0; e < 16; ++e) t.d[e] = uint32_t(4 * (e & 7) + q);
  return t;
}
alignas(64) constexpr ZmmIdx32 kZmmColumnLanes[4] = {zmm_make_column_lanes(0), zmm_make_column_lanes(1),
                                                     zmm_make_column_lanes(2), zmm_make_column_lanes(3)};

// Lane-major windows of one tile: lo holds lanes 0..15, hi lanes 16..31.
// From the column windows (element e of vector v = lane 8v + (e & 7) of m-tile
// e >> 3): lanes 0..15 of m-tile submi sit in vectors 0 and 1.
constexpr ZmmIdx32 zmm_make_lane_major(int submi) {
  ZmmIdx32 t{};
  for (int i = 0; i < 16; ++i) t.d[i] = uint32_t(16 * (i >> 3) + 8 * submi + (i & 7));
  return t;
}
alignas(64) constexpr ZmmIdx32 kZmmLaneMajor[2] = {zmm_make_lane_major(0), zmm_make_lane_major(1)};

struct ZmmLanes {
  __m512i lo, hi;
};

ZEB_ZMM_INLINE ZmmLanes zmm_lane_major(__m512i v0, __m512i v1, __m512i v2, __m512i v3, int submi) {
  const __m512i idx = zmm_load_idx(kZmmLaneMajor[submi]);
  return {_mm512_permutex2var_epi32(v0, idx, v1), _mm512_permutex2var_epi32(v2, idx, v3)};
}

// Where state j of a lane sits in its windows: which window (0 = the first,
// E or W1; 1 = W0) and the shift of its 16 bits there (see the template's
// "Windows").
template <int R>
constexpr int zmm_state_window(int j) {
  return (R == 3 && j >= 6) || (R == 4 && j >= 5) ? 1 : 0;
}
template <int R>
constexpr int zmm_state_shift(int j) {
  if (R == 1) return 8 - j;
  if (R == 2) return 16 - 2 * j;
  if (R == 3) return j <= 5 ? 16 - 3 * j : 24 - 3 * j;
  return j <= 4 ? 16 - 4 * j : 32 - 4 * j;
}

// The 16 states of tile column tc (rows 0..15) from the tile's lane windows
// w[0] (E or W1) and w[1] (W0; unused for R = 1, 2).
template <int R, int TC>
ZEB_ZMM_INLINE __m512i zmm_column_states(const ZmmLanes* w) {
  constexpr int q = (TC & 7) >> 1, j0 = 4 * (TC >> 3) + (TC & 1), j1 = j0 + 2;
  constexpr int w0 = zmm_state_window<R>(j0), w1 = zmm_state_window<R>(j1);
  const __m512i idx = zmm_load_idx(kZmmColumnLanes[q]);
  __m512i g = _mm512_permutex2var_epi32(w[w0].lo, idx, w[w0].hi);
  if constexpr (w1 != w0) {
    g = _mm512_mask_blend_epi32(__mmask16(0xFF00), g, _mm512_permutex2var_epi32(w[w1].lo, idx, w[w1].hi));
  }
  const __m512i shifts = _mm512_inserti64x4(_mm512_set1_epi32(zmm_state_shift<R>(j0)),
                                            _mm256_set1_epi32(zmm_state_shift<R>(j1)), 1);
  return _mm512_and_si512(_mm512_srlv_epi32(g, shifts), _mm512_set1_epi32(0xFFFF));
}

// The first and second windows of the column windows of one k-tile column.
template <int R>
ZEB_ZMM_INLINE void zmm_window_parts(const ZmmWin<R>* win, __m512i* first, __m512i* second) {
  for (int v = 0; v < 4; ++v) {
    if constexpr (R <= 2) {
      first[v] = win[v].e;
      second[v] = win[v].e;
    } else {
      first[v] = win[v].w1;
      second[v] = win[v].w0;
    }
  }
}

template <class D, int R, bool ARITH, int TC>
ZEB_ZMM_INLINE void zmm_panel_column(const ZmmLanes* w, float* dst) {
  _mm512_store_ps(dst, D::decode16(zmm_column_states<R, TC>(w), ARITH));
  if constexpr (TC + 1 < 16) zmm_panel_column<D, R, ARITH, TC + 1>(w, dst + 32);
}

// Decodes group buf into panel columns 0..31 (32 floats each, rows 0..31).
template <class D, int R, bool ARITH>
ZEB_ZMM_INLINE void zmm_decode_panel_group(const uint16_t* buf, float* panel) {
  #pragma GCC unroll 2
  for (int subki = 0; subki < 2; ++subki) {
    ZmmWin<R> win[4];
    zmm_column_windows<R>(buf, subki, win);
    __m512i first[4], second[4];
    zmm_window_parts<R>(win, first, second);
    #pragma GCC unroll 2
    for (int submi = 0; submi < 2; ++submi) {
      ZmmLanes w[2];
      w[0] = zmm_lane_major(first[0], first[1], first[2], first[3], submi);
      if constexpr (R >= 3) w[1] = zmm_lane_major(second[0], second[1], second[2], second[3], submi);
      zmm_panel_column<D, R, ARITH, 0>(w, panel + 32 * 16 * subki + 16 * submi);
    }
  }
}

// c[i][0..31] += x[i] . panel over ncols columns, for NB input rows (row i at
// x + i * xstride); one fresh accumulator per output, then added to c.
template <int NB>
ZEB_ZMM_INLINE void zmm_panel_tile(const float* panel, int ncols, const float* x, int64_t xstride, float* c) {
  __m512 acc[NB][2];
  #pragma GCC unroll 12
  for (int i = 0; i < NB; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  for (int col = 0; col < ncols; ++col) {
    const __m512 w0 = _mm512_load_ps(panel + 32 * col);
    const __m512 w1 = _mm512_load_ps(panel + 32 * col + 16);
    #pragma GCC unroll 12
    for (int i = 0; i < NB; ++i) {
      const __m512 xb = _mm512_set1_ps(x[i * xstride + col]);
      acc[i][0] = _mm512_fmadd_ps(w0, xb, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(w1, xb, acc[i][1]);
    }
  }
  #pragma GCC unroll 12
  for (int i = 0; i < NB; ++i) {
    _mm512_store_ps(c + 32 * i, _mm512_add_ps(_mm512_load_ps(c + 32 * i), acc[i][0]));
    _mm512_store_ps(c + 32 * i + 16, _mm512_add_ps(_mm512_load_ps(c + 32 * i + 16), acc[i][1]));
  }
}

// The rows b0 .. b0 + nb - 1 (nb < kZmmTileRows) through a tile of their own size.
template <int NB>
ZEB_ZMM_INLINE void zmm_panel_rest(int nb, const float* panel, int ncols, const float* x, int64_t xstride,
                                   float* c) {
  if constexpr (NB > 0) {
    if (nb == NB) return zmm_panel_tile<NB>(panel, ncols, x, xstride, c);
    zmm_panel_rest<NB - 1>(nb, panel, ncols, x, xstride, c);
  }
}

// y[b][r] (+)= wscale * sum_c W[r][c] x[b][c] for the rows of blocks
// [blk_begin, blk_end), any B, x row-major (B, k); acc: B * 32 floats.
template <class D, int R, bool ARITH>
void zmm_panel_run(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* acc) {
  const Geom g = Geom::make(m, k, R);
  const int64_t groups = k / 32;
  alignas(64) float panel[kZmmPanelGroups * 32 * 32];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const __m512 zero = _mm512_setzero_ps();
    for (int64_t i = 0; i < 32 * B; i += 16) _mm512_store_ps(acc + i, zero);
    const uint16_t* base = row_block_base(packed, g, p);
    for (int64_t G0 = 0; G0 < groups; G0 += kZmmPanelGroups) {
      const int n = groups - G0 < kZmmPanelGroups ? int(groups - G0) : kZmmPanelGroups;
      for (int i = 0; i < n; ++i) zmm_decode_panel_group<D, R, ARITH>(base + 64 * R * (G0 + i), panel + 1024 * i);
      const float* xc = x + 32 * G0;
      int64_t b = 0;
      for (; b + kZmmTileRows <= B; b += kZmmTileRows) {
        zmm_panel_tile<kZmmTileRows>(panel, 32 * n, xc + b * k, k, acc + 32 * b);
      }
      if (b < B) zmm_panel_rest<kZmmTileRows - 1>(int(B - b), panel, 32 * n, xc + b * k, k, acc + 32 * b);
    }
    const __m512 ws = _mm512_set1_ps(wscale);
    for (int64_t b = 0; b < B; ++b) {
      float* yp = y + b * m + 32 * p;
      #pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        __m512 v = _mm512_mul_ps(_mm512_load_ps(acc + 32 * b + 16 * h), ws);
        if (accum) v = _mm512_add_ps(_mm512_loadu_ps(yp + 16 * h), v);
        _mm512_storeu_ps(yp + 16 * h, v);
      }
    }
  }
}

template <class D, int R>
void zmm_panel_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                    float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* acc) {
  if (zmm_use_arith()) {
    zmm_panel_run<D, R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, acc);
  } else {
    zmm_panel_run<D, R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, acc);
  }
}

// The table's matmul_wide: R dispatch as elsewhere.
template <class D>
void zmm_matmul_wide(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k, int R,
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* acc) {
  return with_bits(R, [&](auto r) {
    return zmm_panel_impl<D, decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end, acc);
  });
}
