// The trellis search, written once over a tier's add-compare-select step.
//
// Included by each search tier's translation unit after it has defined
// ZEB_QUANT_NS (its own namespace name) and its Ops policy:
//
//   struct Ops {
//     static constexpr int kLanes;   // u per decision group: 8, 16 or 32
//     // One step (below); returns the least entry it wrote to `next`.
//     template <int R> static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq,
//                                           const int16_t* vqi, int16_t xq, uint16_t base, uint8_t* dec);
//     // The first state of least metric (argmin_state below).
//     template <int R> static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq);
//     // The least d(s, xq) over all states (least_distance below).
//     static uint16_t least_distance(const int16_t* vq, int16_t xq);
//   };
//
// Metrics.  The metric of state s at target i is the least total error of a
// path that ends in s there.  Q = 2^(16-R) and T = 2^R.  The predecessors of s
// are the T states u + t*Q with u = s >> R (t in [0, T)): every state with the
// same u shares them.  So the search keeps, per target i, only the Q numbers
//   P_i[u] = least metric over the predecessors of the states s with s >> R = u
//            (minus a common offset),
// from which the metric of s is sat16(P_i[s >> R] + d(s, x_i)).  A step from
// target i-1 to target i computes, for every u,
//   P_i[u] = min over t of sat16(P_{i-1}[(u + t Q) >> R] + d(u + t Q, x_{i-1})) - base
// by a tournament: level h = 1, 2, ..., T/2 compares the pairs (t, t + h), t a
// multiple of 2h, and the right one wins only if strictly smaller.  Every
// comparison is recorded as one bit ("the right one won"): for each group of
// kLanes consecutive u, T-1 masks of kLanes bits, level by level, the pairs of
// a level in increasing t (mask index T - T/2^level + t/(2h)).  The winner t of
// u names the predecessor u + t Q of every state s with s >> R = u.
//
// Numbers are unsigned 16-bit integers in units of 2^-11 of squared error:
// values and targets are fixed point with 13 fraction bits (vq = round(v 2^13),
// xq = round(x 2^13) clamped to int16), diff = sat16s(vq - xq) and
// d = (diff^2 + 2^14) >> 15.  `base` is a lower bound of the step's minima (the
// least metric of the first target at the first step, then the least P of the
// step before), subtracted so that numbers stay small; sums
// saturate at 65535, far above any metric on a path worth keeping.  Integer
// metrics make every tier's choices identical by construction, and P_i is small
// enough (2^(17-R) bytes) to stay in the first-level cache.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "quant/search_kernels.h"

#ifndef ZEB_QUANT_NS
#error "define ZEB_QUANT_NS before including search.h"
#endif
// The bit dispatch is instantiated in this tier's own namespace.
#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS ZEB_QUANT_NS
#endif
#include "kernels/bits.h"

namespace zeb_quant {
namespace ZEB_QUANT_NS {

// Bytes of the decision record of one step.
template <int R>
constexpr size_t decision_bytes() {
  return (size_t(1) << (16 - R)) * ((1u << R) - 1) / 8;
}

// The tournament winner t recorded for u by a step (masks of `Lanes` bits).
template <int R, int Lanes>
inline uint32_t decision(const uint8_t* dec, uint32_t u) {
  constexpr int T = 1 << R;
  constexpr int mask_bytes = Lanes / 8;
  const uint8_t* group = dec + size_t(u / Lanes) * (T - 1) * mask_bytes;
  const int lane = int(u % Lanes);
  int base = 0;
  for (int level = R - 1; level >= 0; --level) {
    const int h = 1 << level;
    const int index = T - (T >> level) + base / (2 * h);
    const uint8_t* mask = group + index * mask_bytes;
    if ((mask[lane >> 3] >> (lane & 7)) & 1) base += h;
  }
  return uint32_t(base);
}

// The state that precedes s on the recorded best path.
template <int R, int Lanes>
inline uint32_t predecessor(uint32_t s, const uint8_t* dec) {
  const uint32_t u = s >> R;
  return u | (decision<R, Lanes>(dec, u) << (16 - R));
}

// Fixed-point target of the metric: round(x * 2^13) clamped to int16.
inline int16_t target_q(float x) {
  const float f = x * 8192.0f;
  if (!(f > -32768.0f)) return -32768;
  if (f >= 32767.0f) return 32767;
  return int16_t(std::lrint(f));
}

// d(s, x) of the metric (see above).
inline uint16_t dist_q(int16_t vq, int16_t xq) {
  int32_t diff = int32_t(vq) - int32_t(xq);
  diff = std::min(32767, std::max(-32768, diff));
  return uint16_t(uint32_t(diff * diff + 16384) >> 15);
}

// The metric of state s from P (see above).
inline uint16_t metric(const uint16_t* P, uint32_t s, int R, const int16_t* vq, int16_t xq) {
  return uint16_t(std::min<uint32_t>(65535u, uint32_t(P[s >> R]) + dist_q(vq[s], xq)));
}

// The least d(s, xq) over all 2^16 states.
inline uint16_t least_distance(const int16_t* vq, int16_t xq) {
  uint16_t lo = 65535;
  for (uint32_t s = 0; s < 65536u; ++s) lo = std::min(lo, dist_q(vq[s], xq));
  return lo;
}

// P of the first target with every state allowed; returns the least metric.
template <class Ops, int R>
inline uint16_t init_open(uint16_t* P, const int16_t* vq, int16_t xq) {
  std::fill(P, P + (1u << (16 - R)), uint16_t(0));
  return Ops::least_distance(vq, xq);
}

// P of the first target with only the states whose top 16-R bits are c.
template <int R>
inline uint16_t init_closed(uint16_t* P, const int16_t* vq, int16_t xq, uint32_t c) {
  std::fill(P, P + (1u << (16 - R)), uint16_t(65535));
  P[c] = 0;
  uint16_t lo = 65535;
  for (uint32_t r = 0; r < (1u << R); ++r) lo = std::min(lo, dist_q(vq[(c << R) | r], xq));
  return lo;
}

// First state of least metric.
template <int R>
inline uint32_t argmin_state(const uint16_t* P, const int16_t* vq, int16_t xq) {
  uint16_t lo = 65535;
  for (uint32_t s = 0; s < 65536u; ++s) lo = std::min(lo, metric(P, s, R, vq, xq));
  uint32_t s = 0;
  while (metric(P, s, R, vq, xq) != lo) ++s;
  return s;
}

// Steps 1 .. count-1 over the fixed-point targets xq (step i records its
// decisions at dec + i * decision_bytes).  On return `a` holds P of the last
// target.
template <class Ops, int R>
inline void run_steps(uint16_t*& a, uint16_t*& b, const int16_t* vq, const int16_t* vqi, const int16_t* xq,
                      int count, uint16_t base, uint8_t* dec) {
  constexpr size_t dstep = decision_bytes<R>();
  for (int i = 1; i < count; ++i) {
    base = Ops::template step<R>(a, b, vq, vqi, xq[i - 1], base, dec + size_t(i) * dstep);
    std::swap(a, b);
  }
}

// The best path over targets xs[0 .. count-1] whose first state's top 16-R
// bits are c_start and whose last state's low 16-R bits are c_end (so that a
// state with top bits c_end may follow it); writes its count states to `out`.
template <class Ops, int R>
void constrained_path(const int16_t* xs, int count, uint32_t c_start, uint32_t c_end, const int16_t* vq,
                      const int16_t* vqi, Workspace& ws, uint16_t* out) {
  constexpr int T = 1 << R;
  constexpr size_t dstep = decision_bytes<R>();
  uint16_t* a = ws.metric_a;
  uint16_t* b = ws.metric_b;
  run_steps<Ops, R>(a, b, vq, vqi, xs, count, init_closed<R>(a, vq, xs[0], c_start), ws.decisions);
  uint32_t s = c_end;
  uint16_t best = metric(a, c_end, R, vq, xs[count - 1]);
  for (uint32_t t = 1; t < uint32_t(T); ++t) {
    const uint32_t cand = c_end | (t << (16 - R));
    const uint16_t mv = metric(a, cand, R, vq, xs[count - 1]);
    if (mv < best) {
      best = mv;
      s = cand;
    }
  }
  out[count - 1] = uint16_t(s);
  for (int i = count - 1; i > 0; --i) {
    s = predecessor<R, Ops::kLanes>(s, ws.decisions + size_t(i) * dstep);
    out[i - 1] = uint16_t(s);
  }
}

// Whether every state of the circular stream follows the one before it.
template <int R>
bool is_closed(const uint16_t* states, int n) {
  constexpr uint32_t low = (1u << (16 - R)) - 1;
  for (int i = 0; i < n; ++i) {
    if ((uint32_t(states[i]) >> R) != (uint32_t(states[i == 0 ? n - 1 : i - 1]) & low)) return false;
  }
  return true;
}

// The closed path that reads the circular bit stream made of each state's top
// R bits (bits R j .. R j + R - 1 are state j's top bits, and state i is the
// 16-bit window at bit R i): it equals `path` wherever their windows do not
// wrap around the stream's end.
template <int R>
void close_by_bits(const uint16_t* path, int n, uint16_t* states) {
  const int bits = R * n;
  for (int i = 0; i < n; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 16; ++b) {
      const int pos = (R * i + b) % bits;
      w = (w << 1) | ((uint32_t(path[pos / R]) >> (15 - pos % R)) & 1u);
    }
    states[i] = uint16_t(w);
  }
}

// The search of one circular stream (see search_kernels.h).
//
// 1. Open search: the `warm` targets before the stream's first (its last ones,
//    the stream being circular), then the whole stream, every start and end
//    state allowed; its best path, traced back, gives a path over the stream
//    that is closed everywhere except, in general, where the last state meets
//    the first.
// 2. Closing: the `overlap` states on each side of that seam are searched again
//    as one segment whose first state must follow the state before it and
//    whose last state must precede the state after it; everywhere else the
//    open path stays.  When the stream is too short for that (2 overlap >= n),
//    or overlap < 8, the whole stream is searched again closed, with the top
//    16-R bits of its first state taken from the open path.
// A closing search ending in a path that does not meet its start (which only
// a saturated metric, far from any sensible path, can cause) falls back to the
// closed path of the open path's bits.
template <class Ops, int R>
double search_r(const float* x, int n, const float* table, const int16_t* vq, const int16_t* vqi, int warm,
                int overlap, Workspace& ws, uint16_t* states) {
  constexpr size_t dstep = decision_bytes<R>();
  constexpr uint32_t low = (1u << (16 - R)) - 1;
  warm = std::max(0, std::min(warm, n));
  uint16_t* a = ws.metric_a;
  uint16_t* b = ws.metric_b;
  int16_t* xs = ws.targets;

  // 1. Open search.
  const int len = warm + n;
  for (int i = 0; i < warm; ++i) xs[i] = target_q(x[n - warm + i]);
  for (int i = 0; i < n; ++i) xs[warm + i] = target_q(x[i]);
  run_steps<Ops, R>(a, b, vq, vqi, xs, len, init_open<Ops, R>(a, vq, xs[0]), ws.decisions);
  uint32_t s = Ops::template argmin<R>(a, vq, xs[len - 1]);
  states[n - 1] = uint16_t(s);
  for (int i = len - 1; i > warm; --i) {
    s = predecessor<R, Ops::kLanes>(s, ws.decisions + size_t(i) * dstep);
    states[i - warm - 1] = uint16_t(s);
  }
  std::copy(states, states + n, ws.open_path);

  // 2. Closing.
  if (overlap >= 8 && 2 * overlap < n) {
    const int K = overlap;
    for (int i = 0; i < 2 * K; ++i) xs[i] = target_q(x[(n - K + i) % n]);
    uint16_t* seg = ws.segment;
    constrained_path<Ops, R>(xs, 2 * K, uint32_t(states[n - K - 1]) & low, uint32_t(states[K]) >> R, vq, vqi,
                             ws, seg);
    for (int i = 0; i < 2 * K; ++i) states[(n - K + i) % n] = seg[i];
  } else {
    const uint32_t c = uint32_t(states[0]) >> R;
    for (int i = 0; i < n; ++i) xs[i] = target_q(x[i]);
    constrained_path<Ops, R>(xs, n, c, c, vq, vqi, ws, states);
  }
  if (!is_closed<R>(states, n)) {
    close_by_bits<R>(ws.open_path, n, states);
  }

  double err = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = double(table[states[i]]) - double(x[i]);
    err += d * d;
  }
  return err;
}

template <class Ops>
double search_stream(const float* x, int n, int R, const float* table, const int16_t* vq,
                     const int16_t* vqi, int warm, int overlap, Workspace& ws, uint16_t* states) {
  return zeb_cpu::with_bits(R, [&](auto r) {
    return search_r<Ops, decltype(r)::value>(x, n, table, vq, vqi, warm, overlap, ws, states);
  });
}

}  // namespace ZEB_QUANT_NS
}  // namespace zeb_quant
