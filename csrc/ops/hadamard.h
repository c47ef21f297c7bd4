// Block-diagonal fast Walsh-Hadamard transform over rows, the validation of
// the meta tables that describe its blocks, and the transform's operator.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace zeb_cpu {

// y = H x / sqrt(n) in place, H the n x n Sylvester Hadamard matrix (n a power of two).
void fht_inplace(float* x, int64_t n);

// Applies fht_inplace to the blocks {offset, bs} of the meta table (nblocks rows
// of 4 int32: offset, bs, log_bs, pad) of every one of `rows` rows of n floats.
void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks);

// Refuses a meta table that is not a CPU int32 (nblocks, 4) tensor, or whose
// blocks would leave a row of n elements or are not powers of two.  `name`
// is the argument's Python name, used in the messages.
void check_meta_table(const at::Tensor& meta, int64_t n, const char* name);

// Python entry: a transformed copy of the fp32 (rows, n) tensor x.
at::Tensor blockdiag_fht_cpu(const at::Tensor& x, const at::Tensor& meta);

}  // namespace zeb_cpu
