// Scalar tier: the portable reference of the three trellis kernels.  It walks
// the packed layout literally, one lane and one state at a time, and always
// decodes through the tables (fp16 table for decompress, fp32 for products).
// Products are plain fp32 multiplies and adds, each rounded separately.
#include "kernels/bits.h"
#include "kernels/kernels.h"
#include "kernels/layout.h"
#include "kernels/row_kernels.h"

namespace zeb_cpu {
namespace {

// Three kernels share one traversal: walk_row_block unpacks a 32-row block into chunks per lane
// and hands each 16 x 16 tile to a callback, which turns the chunks into eight decoder states per
// lane and looks up their weights. Decompress stores the weights, while matvec and matmul add
// products into 32 accumulators per input row, then scale and write that block's outputs. The
// public wrappers turn the runtime R into a template argument, and kScalar collects them for
// scalar_kernels.
constexpr int kSlot[2][2] = {{0, 2}, {1, 3}};

// Walks the groups of row block p in warp-schedule order and calls
// tile(submi, k_tile, lane_chunks_of_slot) for each tile of each group.
template <int R, typename TileFn>
inline void walk_row_block(const uint16_t* packed, const Geom& g, int64_t p, TileFn&& tile) {
  const uint16_t* base = row_block_base(packed, g, p);
  uint32_t chunks[4][32];
  for (int w = 0; w < 32; ++w) {
    const int64_t this_warp_k = warp_group_count(g, w);
    for (int64_t ki = 0; ki < this_warp_k; ++ki) {
      const int64_t G = warp_group_index(w, ki);
      // A group holds four tiles, 1024 weights, in 64 * R words of 16 bits, hence R bits per
      // weight: with R = 2, group 3 starts at word 384.
      const uint16_t* buf = base + 64 * R * G;
      for (int l = 0; l < 32; ++l) {
        uint32_t c[4];
        // All 32 lanes are unpacked before any callback runs, because lane_cont is given the
        // slot's whole lane array, not just lane l's chunk.
        lane_chunks<R>(buf, l, c);
        for (int s = 0; s < 4; ++s) chunks[s][l] = c[s];
      }
      for (int subki = 0; subki < 2; ++subki) {
        const int64_t k_tile = 2 * G + subki;
        for (int submi = 0; submi < 2; ++submi) {
          // The slot number is submi + 2 * subki, so slot 1 is the lower tile of the left column
          // and slot 2 the upper tile of the right one.
          tile(submi, k_tile, chunks[kSlot[submi][subki]]);
        }
      }
    }
  }
}

template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  // Only whole blocks of 32 rows are written, so m must be a multiple of 32 for W to be filled.
  const int64_t blocks = m / 32;
  for (int64_t p = 0; p < blocks; ++p) {
    walk_row_block<R>(packed, g, p, [&](int submi, int64_t k_tile, const uint32_t* ch) {
      const int64_t m_tile = 2 * p + submi;
      for (int l = 0; l < 32; ++l) {
        uint16_t s[8];
        lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
        // Lane 13 has r0 = 3 and c0 = 2 within its tile, so it fills columns 2, 3, 10 and 11 of
        // rows 3 and 11. The 32 lanes together cover each of the 256 cells once.
        const int64_t r0 = 16 * m_tile + (l >> 2);
        const int64_t c0 = 16 * k_tile + 2 * (l & 3);
        uint16_t* w00 = W + r0 * k + c0;
        uint16_t* w80 = w00 + 8 * k;
        w00[0] = g_lut16[s[0]];
        w00[1] = g_lut16[s[1]];
        w80[0] = g_lut16[s[2]];
        w80[1] = g_lut16[s[3]];
        w00[8] = g_lut16[s[4]];
        w00[9] = g_lut16[s[5]];
        w80[8] = g_lut16[s[6]];
        w80[9] = g_lut16[s[7]];
      }
    });
  }
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, float wscale,
                 bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  // A block writes only y[32p .. 32p + 31], so disjoint block ranges can run in parallel on the
  // same y.
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    float acc[32] = {};
    walk_row_block<R>(packed, g, p, [&](int submi, int64_t k_tile, const uint32_t* ch) {
      const float* xc = x + 16 * k_tile;
      float* arow = acc + 16 * submi;
      for (int l = 0; l < 32; ++l) {
        uint16_t s[8];
        lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
        const int gi = l >> 2;
        const int c0 = 2 * (l & 3);
        const float* wv = g_lut32;
        // The grouping fixes the rounding order. matmul_impl adds the same terms in the same
        // order; regrouping only one of them could make their last bits differ.
        arow[gi] += ((wv[s[0]] * xc[c0] + wv[s[1]] * xc[c0 + 1]) + wv[s[4]] * xc[c0 + 8]) +
                    wv[s[5]] * xc[c0 + 9];
        arow[gi + 8] += ((wv[s[2]] * xc[c0] + wv[s[3]] * xc[c0 + 1]) + wv[s[6]] * xc[c0 + 8]) +
                        wv[s[7]] * xc[c0 + 9];
      }
    });
    float* yp = y + 32 * p;
    for (int r = 0; r < 32; ++r) {
      const float v = acc[r] * wscale;
      // Without accum the old y is never read, so it may be uninitialised. A second stage must run
      // after the first, with accum set.
      yp[r] = accum ? yp[r] + v : v;
    }
  }
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end, float* accmem) {
  const Geom g = Geom::make(m, k, R);
  // acc[b][row]: one accumulator per batch row and row of the block.
  float(*acc)[32] = reinterpret_cast<float(*)[32]>(accmem);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    // The caller's buffer arrives uninitialised and is reused by every block, so its 32 * B floats
    // are cleared each time.
    for (int64_t i = 0; i < 32 * B; ++i) accmem[i] = 0.0f;
    walk_row_block<R>(packed, g, p, [&](int submi, int64_t k_tile, const uint32_t* ch) {
      for (int l = 0; l < 32; ++l) {
        uint16_t s[8];
        lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
        const int row = 16 * submi + (l >> 2);
        // Weights are decoded once per lane, outside the batch loop, and reused for all B rows.
        const float w0 = g_lut32[s[0]], w1 = g_lut32[s[1]], w2 = g_lut32[s[2]], w3 = g_lut32[s[3]];
        const float w4 = g_lut32[s[4]], w5 = g_lut32[s[5]], w6 = g_lut32[s[6]], w7 = g_lut32[s[7]];
        const int64_t co = 16 * k_tile + 2 * (l & 3);
        for (int64_t b = 0; b < B; ++b) {
          const float* xc = x + b * k + co;
          acc[b][row] += ((w0 * xc[0] + w1 * xc[1]) + w4 * xc[8]) + w5 * xc[9];
          acc[b][row + 8] += ((w2 * xc[0] + w3 * xc[1]) + w6 * xc[8]) + w7 * xc[9];
        }
      }
    });
    for (int64_t b = 0; b < B; ++b) {
      float* yp = y + b * m + 32 * p;
      for (int r = 0; r < 32; ++r) {
        const float v = acc[b][r] * wscale;
        yp[r] = accum ? yp[r] + v : v;
      }
    }
  }
}

void decompress_scalar(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  return with_bits(R, [&](auto r) { return decompress_impl<decltype(r)::value>(packed, W, m, k); });
}

void matvec_scalar(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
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

void matmul_scalar(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                   int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  // Room for 8 input rows of 32 accumulators: callers must keep B at most 8.
  float accmem[8 * 32];
  matmul_dispatch(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end, accmem);
}

// Entries are positional and must follow the field order of Kernels.
constexpr Kernels kScalar = {decompress_scalar, matvec_scalar, matmul_scalar, nullptr,  // no wide kernel: see Kernels
                              attend_rows,       rows_f32,      rows_i8,       nullptr};

}  // namespace

const Kernels* scalar_kernels() { return &kScalar; }

}  // namespace zeb_cpu
