// Bit layout of a packed trellis matrix.
//
// A matrix of m x k weights at R bits per weight is stored as 16x16 tiles of
// 16*R words.  Four tiles (a 32x32 block: m-tiles 2p, 2p+1 x k-tiles 2G, 2G+1)
// form a group of 64*R consecutive words, stored lane by lane: lane l of the
// group owns words [2Rl, 2Rl + 2R), which read little-endian form one integer
// holding the lane's 8R-bit chunk of each of the four tiles (slot s at bit
// offset 8Rs).  A tile's bit stream is its 32 chunks in lane order, each most
// significant bit first, read circularly; state n of the tile is the 16-bit
// window starting at stream bit R*n.  State j of lane l is the weight at tile
// row (l >> 2) + 8*((j >> 1) & 1), tile column 2*(l & 3) + (j & 1) + 8*(j >> 2).
//
// Like kernels.h, everything here sits in the per-tier inline
// namespace so that each tier gets its own private copies.
#pragma once

#include <cstdint>

#include "kernels/kernels.h"

namespace zeb_cpu {
inline namespace ZEB_TIER_NS {

// kSlotMap[submi][subki]: position of a tile inside its group.
constexpr int kSlotMap[2][2] = {{0, 2}, {1, 3}};

struct Geom {
  int64_t tileCountM;       // m / 16
  int64_t tileCountK;       // k / 16
  int64_t u16_per_tile;     // 16 * R words per tile
  int64_t utb;              // words per group (four tiles), 64 * R
  int64_t weight_step;      // words per row block, 2 * tileCountK * 16 * R
  int64_t weight_row_step;  // words per m-tile row of tiles, tileCountK * 16 * R
  int64_t k_per_block;      // groups every warp takes from the full passes, 2 * (k / 2048)
  int64_t warp_rem;         // warps that take two more groups from the last pass

  static Geom make(int64_t m, int64_t k, int R) {
    Geom g;
    g.tileCountM = m / 16;
    g.tileCountK = k / 16;
    g.u16_per_tile = 16 * int64_t(R);
    g.utb = 64 * int64_t(R);
    g.weight_step = 2 * g.tileCountK * g.u16_per_tile;
    g.weight_row_step = g.tileCountK * g.u16_per_tile;
    g.k_per_block = 2 * (k / 2048);
    g.warp_rem = (g.tileCountK % 128) / 4;
    return g;
  }
};

// Warp schedule of one row block: warp w (0..31) visits warp_group_count(g, w)
// groups, the ki-th being warp_group_index(w, ki).  Together the 32 warps visit
// every group 0 .. k/32 - 1 exactly once.
inline int64_t warp_group_count(const Geom& g, int w) {
  return g.k_per_block + (w < g.warp_rem ? 2 : 0);
}
inline int64_t warp_group_index(int w, int64_t ki) {
  return 64 * (ki >> 1) + 2 * w + (ki & 1);
}

// First word of row block p.
inline const uint16_t* row_block_base(const uint16_t* packed, const Geom& g, int64_t p) {
  return packed + p * g.weight_step;
}

// The four chunks (one per slot) of lane l of the group at buf, zero-extended.
template <int R>
inline void lane_chunks(const uint16_t* buf, int l, uint32_t* out) {
  if constexpr (R == 1) {
    const uint16_t* w = buf + 2 * l;
    const uint32_t r1 = uint32_t(w[0]) | (uint32_t(w[1]) << 16);
    for (int s = 0; s < 4; ++s) out[s] = (r1 >> (8 * s)) & 0xFFu;
  } else if constexpr (R == 2) {
    const uint16_t* w = buf + 4 * l;
    for (int s = 0; s < 4; ++s) out[s] = w[s];
  } else if constexpr (R == 3) {
    const uint16_t* w = buf + 6 * l;
    const uint32_t r1 = uint32_t(w[0]) | (uint32_t(w[1]) << 16);
    const uint32_t r2 = uint32_t(w[2]) | (uint32_t(w[3]) << 16);
    const uint32_t r3 = uint32_t(w[4]) | (uint32_t(w[5]) << 16);
    out[0] = r1 & 0xFFFFFFu;
    out[1] = (r1 >> 24) | ((r2 & 0xFFFFu) << 8);
    out[2] = (r2 >> 16) | ((r3 & 0xFFu) << 16);
    out[3] = r3 >> 8;
  } else {
    static_assert(R == 4, "R must be 1..4");
    const uint16_t* w = buf + 8 * l;
    for (int s = 0; s < 4; ++s) out[s] = uint32_t(w[2 * s]) | (uint32_t(w[2 * s + 1]) << 16);
  }
}

// The 16 stream bits that follow lane l's chunk (chunk: the 32 chunks of one slot).
template <int R>
inline uint32_t lane_cont(const uint32_t* chunk, int l) {
  if constexpr (R == 1) {
    return (chunk[(l + 1) & 31] << 8) | chunk[(l + 2) & 31];
  } else {
    return chunk[(l + 1) & 31] >> (8 * R - 16);
  }
}

// The eight 16-bit windows of lane's chunk followed by its continuation.
template <int R>
inline void lane_states(uint32_t chunk, uint32_t cont, uint16_t* s) {
  const uint64_t ext = (uint64_t(chunk) << 16) | cont;
  for (int j = 0; j < 8; ++j) s[j] = uint16_t((ext >> (R * (8 - j))) & 0xFFFFu);
}

// All 4 x 32 x 8 states of the group at buf, as states[slot][j][lane].
template <int R>
inline void unpack_group_states(const uint16_t* buf, uint32_t states[][8][32]) {
  uint32_t chunks[4][32];
  for (int l = 0; l < 32; ++l) {
    uint32_t c[4];
    lane_chunks<R>(buf, l, c);
    for (int s = 0; s < 4; ++s) chunks[s][l] = c[s];
  }
  for (int slot = 0; slot < 4; ++slot) {
    for (int l = 0; l < 32; ++l) {
      uint16_t s[8];
      lane_states<R>(chunks[slot][l], lane_cont<R>(chunks[slot], l), s);
      for (int j = 0; j < 8; ++j) states[slot][j][l] = s[j];
    }
  }
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
