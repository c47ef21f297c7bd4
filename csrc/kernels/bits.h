// The bits per weight R as a compile-time constant: every kernel and search
// is a template over R, and its callers hold R as a run-time int.
//
// Included by translation units built with different instruction-set flags:
// with_bits lives in the inline namespace ZEB_TIER_NS, which each tier sets
// to its own name, so that its instances are never merged across tiers.
#pragma once

#include <type_traits>

#ifndef ZEB_TIER_NS
#define ZEB_TIER_NS tier_base
#endif

namespace zeb_cpu {
inline namespace ZEB_TIER_NS {

// f(std::integral_constant<int, R>{}) for R = 1, 2, 3; any other R takes the
// R = 4 instance (the operators have refused every R outside 1..4).
template <class F>
decltype(auto) with_bits(int R, F&& f) {
  switch (R) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    default: return f(std::integral_constant<int, 4>{});
  }
}

}  // namespace ZEB_TIER_NS
}  // namespace zeb_cpu
