// Small helpers shared by the Python-facing operators.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace zeb_cpu {

// True when a packed tensor of `rows` tiles holds exactly the (m/16)*(k/16)
// tiles of an m x k matrix.  Compared without overflow: absurd m and k from
// Python must not wrap around to a small product that a tiny tensor matches.
inline bool tile_count_is(int64_t rows, int64_t m, int64_t k) {
  int64_t tiles = 0;
  return !__builtin_mul_overflow(m / 16, k / 16, &tiles) && tiles == rows;
}

// A contiguous tensor whose memory holds its values as they read: a negated or
// conjugated view (e.g. complex.conj().imag) keeps its sign in a flag, not in
// memory, so the kernels must never read one directly.
inline at::Tensor plain_contiguous(const at::Tensor& t) {
  if (t.is_contiguous() && !t.is_conj() && !t.is_neg()) return t;  // the common case, without a dispatch
  return t.resolve_conj().resolve_neg().contiguous();
}

}  // namespace zeb_cpu
