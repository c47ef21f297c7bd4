// Shared declarations of the trellis quantiser (module _C_quant).
//
// The quantiser turns a stream of real targets into the closed path of 16-bit
// bitshift-trellis states whose 3INST values are nearest in squared error.  A
// tile's stream holds 256 states; state n is the 16-bit window at bit R*n of a
// circular bit stream, so every state follows its predecessor by one shift:
//   next = ((state << R) | r) & 0xFFFF,   r in [0, 2^R),
// and the last state of the stream is followed by the first.
//
// Search tiers (scalar, AVX2, AVX-512) each fill one SearchKernels table in
// their own translation unit; every tier makes the same comparisons in the same
// order on the same fp32 values, so all tiers choose the same states.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeb_quant {

enum QuantTier : int {
  QTIER_SCALAR = 0,
  QTIER_AVX2 = 1,
  QTIER_AVX512 = 2,
  QTIER_COUNT = 3,
};

// Defaults of the search (search.h): the open search starts kWarm
// targets before the stream's first, and the closing search covers kOverlap
// states on each side of the seam.
constexpr int kWarm = 0;
constexpr int kOverlap = 32;

// Longest stream search_stream accepts.
constexpr int kMaxStream = 4096;

// Workspace of one search (one per thread, reused for every stream): two
// arrays of the search's per-u minima (up to 2^15 16-bit numbers; 2^16 are
// reserved), the decision record of every step, the fixed-point targets, the
// open search's path and the closing search's segment.  All pointers are
// 64-byte aligned.
struct Workspace {
  uint16_t* metric_a;
  uint16_t* metric_b;
  uint8_t* decisions;
  int16_t* targets;
  uint16_t* open_path;
  uint16_t* segment;
};

// Bytes of a workspace for streams of up to n states with the given warm-up and overlap.
size_t workspace_bytes(int n, int warm, int overlap);
// Lays a workspace out in `mem` (workspace_bytes(...) bytes, 64-byte aligned).
Workspace workspace_at(void* mem, int n, int warm, int overlap);

struct SearchKernels {
  // Searches the circular stream of n targets x (n * R >= 16) for the closed
  // state path of least squared error; writes its n states and returns the
  // error (sum over the stream of (table[state] - x)^2, in double).  vq is the
  // fixed-point table of the metric (round(table * 2^13)); vqi the same numbers
  // interleaved for R: vqi[(j T + t) 32 + lane] = vq[t 2^(16-R) + 32 j + lane].
  double (*search)(const float* x, int n, int R, const float* table, const int16_t* vq,
                   const int16_t* vqi, int warm, int overlap, Workspace& ws, uint16_t* states);
};

const SearchKernels* scalar_search_kernels();
const SearchKernels* avx2_search_kernels();
const SearchKernels* avx512_search_kernels();

}  // namespace zeb_quant
