// The later passes of the fast Walsh-Hadamard transform's block (ops/hadamard.h),
// written once over a vector of floats V (the compiler's vector types) and
// compiled in each translation unit that runs them, with its instruction
// set: ops/hadamard.cpp (four lanes, baseline) and the AVX-512 tiers (16).
// Each tier's copy lives in the tier's own namespace.
//
// Every output is one addition or one subtraction of the same two numbers,
// then the scaling when it is the last pass, so the bits do not depend on V.
#pragma once

#include <cstdint>
#include <cstring>

#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_base
#endif

namespace zeb_cpu {
inline namespace ZEB_TIER_NS {

template <class V>
inline V fht_load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline void fht_store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Passes h, 2h, ... (h a multiple of V's lanes) of a block of n elements
// whose passes before h are done, two per round (the four inputs a, b, c, d
// at j, j + h, j + 2h, j + 3h give the outputs of pass 2h of pass h), then
// one pass alone if one is left; scale(v) divides the last pass's outputs by
// sqrt(n).
template <class V, class Scale>
inline void fht_later_passes(float* x, int64_t n, int64_t h, const Scale& scale) {
  constexpr int64_t lanes = sizeof(V) / sizeof(float);
  while (4 * h <= n) {
    const bool last = 4 * h == n;
    for (int64_t i0 = 0; i0 < n; i0 += 4 * h) {
      for (int64_t j = i0; j < i0 + h; j += lanes) {
        const V a = fht_load<V>(x + j), b = fht_load<V>(x + j + h);
        const V c = fht_load<V>(x + j + 2 * h), d = fht_load<V>(x + j + 3 * h);
        const V ab = a + b, a_b = a - b, cd = c + d, c_d = c - d;
        V o0 = ab + cd, o1 = a_b + c_d, o2 = ab - cd, o3 = a_b - c_d;
        if (last) {
          o0 = scale(o0);
          o1 = scale(o1);
          o2 = scale(o2);
          o3 = scale(o3);
        }
        fht_store(x + j, o0);
        fht_store(x + j + h, o1);
        fht_store(x + j + 2 * h, o2);
        fht_store(x + j + 3 * h, o3);
      }
    }
    h *= 4;
  }
  if (2 * h == n) {  // one pass left
    for (int64_t j = 0; j < h; j += lanes) {
      const V a = fht_load<V>(x + j), b = fht_load<V>(x + j + h);
      fht_store(x + j, scale(a + b));
      fht_store(x + j + h, scale(a - b));
    }
  }
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
