// Scalar search tier: the add-compare-select step one u at a time, with
// decisions recorded in groups of 8 (one byte per mask).
#define ZEB_QUANT_NS qtier_scalar
#include "quant/search.h"

namespace zeb_quant {
namespace qtier_scalar {
namespace {

struct Ops {
  // Must agree with the mask layout written by step, because the traceback uses it to find the
  // bits.
  static constexpr int kLanes = 8;

  template <int R>
  static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq) {
    return argmin_state<R>(P, vq, xq);
  }

  // The qualified name is needed: unqualified, it would find this member and recurse for ever.
  static uint16_t least_distance(const int16_t* vq, int16_t xq) { return ZEB_QUANT_NS::least_distance(vq, xq); }

  template <int R>
  static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq, const int16_t* vqi, int16_t xq,
                       uint16_t base, uint8_t* dec) {
    (void)vqi;  // the interleaved table serves the 32-lane tier
    constexpr int T = 1 << R;
    constexpr uint32_t Q = 1u << (16 - R);
    uint16_t lo = 65535;
    for (uint32_t g = 0; g < Q / 8; ++g) {
      uint8_t masks[T - 1];
      for (int i = 0; i < T - 1; ++i) masks[i] = 0;
      for (int lane = 0; lane < 8; ++lane) {
        const uint32_t u = 8 * g + uint32_t(lane);
        uint16_t v[T];
        for (int t = 0; t < T; ++t) v[t] = metric(prev, u + uint32_t(t) * Q, R, vq, xq);
        for (int level = 0; level < R; ++level) {
          const int h = 1 << level;
          // Offset of the level's first mask; for T = 8 the levels start at 0, 4 and 6, filling 7
          // masks.
          const int off = T - (T >> level);
          for (int i = 0; i < T; i += 2 * h) {
            // Strict comparison keeps the lower t on a tie, as the other tiers must too for
            // identical paths.
            if (v[i + h] < v[i]) {
              // The winner moves to the left place, where the next level looks for it, so v[0]
              // ends as the minimum.
              v[i] = v[i + h];
              masks[off + i / (2 * h)] |= uint8_t(1u << lane);
            }
          }
        }
        // Stops at zero instead of wrapping, matching the vector tier's saturating subtraction.
        next[u] = uint16_t(v[0] > base ? v[0] - base : 0);
        lo = std::min(lo, next[u]);
      }
      for (int i = 0; i < T - 1; ++i) dec[g * (T - 1) + uint32_t(i)] = masks[i];
    }
    // The caller passes this minimum back as the next step's base.
    return lo;
  }
};

double search(const float* x, int n, int R, const float* table, const int16_t* vq, const int16_t* vqi,
              int warm, int overlap, Workspace& ws, uint16_t* states) {
  return search_stream<Ops>(x, n, R, table, vq, vqi, warm, overlap, ws, states);
}

const SearchKernels kKernels = {&search};

}  // namespace
}  // namespace qtier_scalar

const SearchKernels* scalar_search_kernels() { return &qtier_scalar::kKernels; }

}  // namespace zeb_quant
