// The trellis search, written once over a tier's add-compare-select step.
//
// Included by each search tier's translation unit after it has defined
// ZEB_QUANT_NS (its own namespace name) and its Ops policy:
//
//   struct Ops {
//     static constexpr int kLanes;   // u per decision group: 8 or 32
//     // One step (below); returns the least entry it wrote to `next`.
//     template <int R> static uint16_t step(const uint16_t* prev, uint16_t* next, const int16_t* vq,
//                                           const int16_t* vqi, int16_t xq, uint16_t base, uint8_t* dec);
//     // The first state of least metric (argmin_state below).
//     template <int R> static uint32_t argmin(const uint16_t* P, const int16_t* vq, int16_t xq);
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

#include "zeb_quant_common.h"

#ifndef ZEB_QUANT_NS
#error "define ZEB_QUANT_NS before including zeb_quant_search.h"
#endif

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

// P of the first target with every state allowed; returns the least metric.
template <int R>
inline uint16_t init_open(uint16_t* P, const int16_t* vq, int16_t xq) {
  std::fill(P, P + (1u << (16 - R)), uint16_t(0));
  uint16_t lo = 65535;
  for (uint32_t s = 0; s < 65536u; ++s) lo = std::min(lo, dist_q(vq[s], xq));
  return lo;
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

// The search of one circular stream (see zeb_quant_common.h).
//
// 1. Open search: the targets from `back` before the stream's first to `fwd`
//    after it, every start and end state allowed.  Its best path, traced back
//    to the stream's first target, gives c: the top 16-R bits of the first
//    state, which are the stream's first 16-R bits.
// 2. Closed search over the stream, starting only from the states whose top
//    16-R bits are c, ending only in the states whose low 16-R bits are c: the
//    states that the first state follows.  Its best path is the closed path of
//    least metric among those whose first 16-R bits are c.
template <class Ops, int R>
double search_r(const float* x, int n, const float* table, const int16_t* vq, const int16_t* vqi, int back,
                int fwd, Workspace& ws, uint16_t* states) {
  constexpr int T = 1 << R;
  constexpr size_t dstep = decision_bytes<R>();
  constexpr int L = Ops::kLanes;
  back = std::max(0, std::min(back, n / 2));
  fwd = std::max(0, std::min(fwd, n / 2));

  uint16_t* a = ws.metric_a;
  uint16_t* b = ws.metric_b;
  uint8_t* dec = ws.decisions;

  // 1. Open search.
  int16_t* xs = ws.targets;
  const int len = back + 1 + fwd;
  for (int i = 0; i < back; ++i) xs[i] = target_q(x[n - back + i]);
  for (int i = 0; i <= fwd; ++i) xs[back + i] = target_q(x[i]);
  run_steps<Ops, R>(a, b, vq, vqi, xs, len, init_open<R>(a, vq, xs[0]), dec);
  uint32_t s = Ops::template argmin<R>(a, vq, xs[len - 1]);
  for (int i = len - 1; i > back; --i) s = predecessor<R, L>(s, dec + size_t(i) * dstep);
  const uint32_t c = s >> R;

  // 2. Closed search.
  for (int i = 0; i < n; ++i) xs[i] = target_q(x[i]);
  run_steps<Ops, R>(a, b, vq, vqi, xs, n, init_closed<R>(a, vq, xs[0], c), dec);
  uint32_t last = c;
  uint16_t bv = metric(a, c, R, vq, xs[n - 1]);
  for (uint32_t t = 1; t < uint32_t(T); ++t) {
    const uint32_t cand = c | (t << (16 - R));
    const uint16_t mv = metric(a, cand, R, vq, xs[n - 1]);
    if (mv < bv) {
      bv = mv;
      last = cand;
    }
  }
  s = last;
  states[n - 1] = uint16_t(s);
  for (int i = n - 1; i > 0; --i) {
    s = predecessor<R, L>(s, dec + size_t(i) * dstep);
    states[i - 1] = uint16_t(s);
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
                     const int16_t* vqi, int back, int fwd, Workspace& ws, uint16_t* states) {
  switch (R) {
    case 1: return search_r<Ops, 1>(x, n, table, vq, vqi, back, fwd, ws, states);
    case 2: return search_r<Ops, 2>(x, n, table, vq, vqi, back, fwd, ws, states);
    case 3: return search_r<Ops, 3>(x, n, table, vq, vqi, back, fwd, ws, states);
    default: return search_r<Ops, 4>(x, n, table, vq, vqi, back, fwd, ws, states);
  }
}

}  // namespace ZEB_QUANT_NS
}  // namespace zeb_quant
