// The trellis operators: decompress, matrix-vector and matrix-matrix.
//
// Every operator validates all of its arguments, in a fixed order, before it
// allocates its result, writes a caller's `out` or runs a kernel.  The
// products split the m/32 row blocks over torch's threads; each worker makes
// one kernel call for its contiguous run of blocks.
#include "ops/trellis_ops.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include "kernels/kernels.h"
#include "ops/checks.h"

namespace zeb_cpu {

using at::Tensor;

namespace {

constexpr const char* kShapeMsg = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (";

int bits_from_packed(const Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = static_cast<int>(packed.size(1) / 16);
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(R <= kMaxBits, "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R, " (trellis_packed is ",
              packed.sizes(), ", expected [(m/16)*(k/16), 16*R]: a transposed tensor?)");
  TORCH_CHECK(bits_supported(R, lo), "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * R, "trellis_packed columns must be a multiple of 16");
  return R;
}

void check_shape_and_tiles(const Tensor& packed, int64_t m, int64_t k) {
  TORCH_CHECK(shape_supported(m, k), kShapeMsg, m, ", ", k, ")");
  TORCH_CHECK(tile_count_is(packed.size(0), m, k), "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

// The products read the packed words only after their own checks; a packed
// tensor that is not CPU int16 must never be read as host 16-bit words.
const uint16_t* packed_words(const Tensor& packed) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, "trellis_packed must be int16");
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// The kernels read x and the packed words while other workers write out: an
// `out` sharing memory with either would be read after it was written.
void check_out_does_not_alias(const Tensor& out, const Tensor& x, const Tensor& packed) {
  // A negated view keeps its sign in a flag; the kernels write plain values.
  TORCH_CHECK(!out.is_neg(), "out must not be a negated view (call resolve_neg() on it first)");
  TORCH_CHECK(at::get_overlap_status(out, x) == at::MemOverlapStatus::No &&
                  at::get_overlap_status(out, packed) == at::MemOverlapStatus::No,
              "out must not share memory with x or trellis_packed");
}

// Threads are woken only for work that repays it: below this many weights per
// thread, waking another costs more than the decoding it would take over, and
// one thread does the whole product.
constexpr int64_t kMinWeightsPerThread = 32768;

// Runs fn(b0, b1) over the row blocks [0, blocks) of a product with k
// columns: inline when the matrix is small, else split over torch's threads
// in contiguous runs of row blocks, one call per thread.
template <class Fn>
void for_row_blocks(int64_t blocks, int64_t k, const Fn& fn) {
  const int64_t grain = row_block_grain(k);
  if (blocks <= grain) {
    fn(int64_t(0), blocks);
  } else {
    at::parallel_for(0, blocks, grain, fn);
  }
}

}  // namespace

Tensor decompress_trellis_3inst_cpu(Tensor packed, int64_t m, int64_t k, bool allow_r1) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, "trellis_packed must be int16");
  packed = plain_contiguous(packed);
  const int R = bits_from_packed(packed, allow_r1);
  check_shape_and_tiles(packed, m, k);
  init_lut();
  Tensor W = at::empty({m, k}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  const Kernels& kern = active();
  kern.decompress(packed_words(packed), reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k, R);
  return W;
}

namespace {

// What the matrix-vector and matrix-matrix operators share once x is checked:
// the packed matrix, the caller's `out` (or a new one of `shape`, B rows of m
// outputs), then kernel(kern, packed words, x, y, R, wscale, b0, b1) over the
// row blocks.  `out_shape` names the shape in the refusal.
template <class Kernel>
Tensor product(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale, c10::optional<Tensor> out_opt,
               bool accum, int64_t B, at::IntArrayRef shape, const char* out_shape, const Kernel& kernel) {
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  x = plain_contiguous(x);
  packed = plain_contiguous(packed);
  const int R = bits_from_packed(packed, accum);
  check_shape_and_tiles(packed, m, k);
  init_lut();
  Tensor out = out_opt.has_value() ? *out_opt : at::empty(shape, x.options());
  TORCH_CHECK(out.is_contiguous() && out.numel() == B * m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU ", out_shape, " fp32 tensor");
  const uint16_t* pp = packed_words(packed);
  check_out_does_not_alias(out, x, packed);
  const Kernels& kern = active();
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  for_row_blocks(m / 32, k, [&](int64_t b0, int64_t b1) { kernel(kern, pp, xp, yp, R, ws, b0, b1); });
  return out;
}

}  // namespace

Tensor matvec_trellis_3inst_cpu(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale,
                                c10::optional<Tensor> out_opt, bool accum) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  return product(x, packed, m, k, wscale, out_opt, accum, 1, {m}, "(m,)",
                 [&](const Kernels& kern, const uint16_t* pp, const float* xp, float* yp, int R, float ws,
                     int64_t b0, int64_t b1) { kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1); });
}

Tensor matmul_trellis_3inst_cpu(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale,
                                c10::optional<Tensor> out_opt, bool accum) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == k, "x must be (B, k)");
  const int64_t B = x.size(0);
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "): call it with at most 8 rows; the fused layers send larger batches to the wide product "
              "(ZEB_TRELLIS_CPU_BATCH_MAX at most 8)");
  return product(x, packed, m, k, wscale, out_opt, accum, B, {B, m}, "(B, m)",
                 [&](const Kernels& kern, const uint16_t* pp, const float* xp, float* yp, int R, float ws,
                     int64_t b0, int64_t b1) { kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1); });
}

// Rows per pass of the wide product: their partial sums (kAccFloatsPerRow
// floats each, 128 KiB for 256 rows) stay in the L2 cache while a row block
// is walked.  Larger batches take several passes, each decoding the matrix
// once more, which at 256 rows per pass costs little beside the products.
constexpr int64_t kWideRowsPerPass = 256;

// Rows of the matrix per panel where a tier has no wide kernel: at most 128
// rows of decompressed weights (half a MiB a thread at k = 4096 in fp32).
constexpr int64_t kLibraryPanelBlocks = 4;

// The wide product by the tensor library: row panels of the matrix are
// decompressed one at a time (per thread) and multiplied by torch's own
// matrix product; y = wscale * (x . panel^T) (+ old y), row panel by panel.
// The threads split the row blocks evenly and cut their own share into
// panels, so that no thread is left with one panel more than another.
void matmul_wide_by_panels(const Kernels& kern, const uint16_t* pp, const float* xp, float* yp, int64_t B,
                           int64_t m, int64_t k, int R, float wscale, bool accum, bool parallel) {
  const Tensor x = at::from_blob(const_cast<float*>(xp), {B, k}, at::TensorOptions().dtype(at::kFloat));
  const auto run = [&](int64_t blk0, int64_t blk1) {
    for (int64_t p0 = blk0; p0 < blk1; p0 += kLibraryPanelBlocks) {
      const int64_t r0 = 32 * p0, rows = 32 * std::min(kLibraryPanelBlocks, blk1 - p0);
      Tensor W16 = at::empty({rows, k}, at::TensorOptions().dtype(at::kHalf));
      // Row blocks are stored one after another: rows r0.. start at word r0 * k * R / 16.
      kern.decompress(pp + r0 * k * R / 16, reinterpret_cast<uint16_t*>(W16.data_ptr<at::Half>()), rows, k, R);
      const Tensor Y = at::mm(x, W16.to(at::kFloat).t());
      const float* src = Y.data_ptr<float>();
      for (int64_t b = 0; b < B; ++b) {
        float* dst = yp + b * m + r0;
        for (int64_t r = 0; r < rows; ++r) {
          const float v = src[b * rows + r] * wscale;
          dst[r] = accum ? dst[r] + v : v;
        }
      }
    }
  };
  if (parallel) {
    at::parallel_for(0, m / 32, 1, run);
  } else {
    run(0, m / 32);
  }
}

void run_matmul_wide(const Kernels& kern, const uint16_t* pp, const float* xp, float* yp, int64_t B, int64_t m,
                     int64_t k, int R, float wscale, bool accum, bool parallel) {
  if (kern.matmul_wide == nullptr) {
    matmul_wide_by_panels(kern, pp, xp, yp, B, m, k, R, wscale, accum, parallel);
    return;
  }
  const int64_t blocks = m / 32;
  const auto run = [&](int64_t b0, int64_t b1) {
    const int64_t rows = std::min(B, kWideRowsPerPass);
    const Tensor scratch = at::empty({rows * kAccFloatsPerRow}, at::TensorOptions().dtype(at::kFloat));
    for (int64_t r0 = 0; r0 < B; r0 += kWideRowsPerPass) {
      const int64_t n = std::min(kWideRowsPerPass, B - r0);
      kern.matmul_wide(pp, xp + r0 * k, yp + r0 * m, n, m, k, R, wscale, accum, b0, b1, scratch.data_ptr<float>());
    }
  };
  if (parallel) {
    at::parallel_for(0, blocks, 1, run);
  } else {
    run(0, blocks);
  }
}

Tensor matmul_wide_trellis_3inst_cpu(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale,
                                     c10::optional<Tensor> out_opt, bool accum, bool allow_r1) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == k && x.size(0) >= 1, "x must be (B, k)");
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, "trellis_packed must be int16");
  x = plain_contiguous(x);
  packed = plain_contiguous(packed);
  const int R = bits_from_packed(packed, allow_r1);
  check_shape_and_tiles(packed, m, k);
  init_lut();
  const int64_t B = x.size(0);
  Tensor out = out_opt.has_value() ? *out_opt : at::empty({B, m}, x.options());
  TORCH_CHECK(out.is_contiguous() && out.numel() == B * m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU (B, m) fp32 tensor");
  check_out_does_not_alias(out, x, packed);
  run_matmul_wide(active(), packed_words(packed), x.data_ptr<float>(), out.data_ptr<float>(), B, m, k, R,
                  static_cast<float>(wscale), accum, true);
  return out;
}

const uint16_t* layer_stage_words(ProductPath path, int64_t B, const Tensor& packed_in, int64_t m, int64_t k,
                                  bool allow_r1, Tensor* keep, int* R) {
  if (path == PATH_MATMUL) {
    TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
                "): call it with at most 8 rows; the fused layers send larger batches to the wide product "
                "(ZEB_TRELLIS_CPU_BATCH_MAX at most 8)");
  }
  if (path == PATH_WIDE) {
    TORCH_CHECK(packed_in.device().is_cpu(), "trellis_packed must be a CPU tensor");
    TORCH_CHECK(packed_in.scalar_type() == at::kShort, "trellis_packed must be int16");
  }
  *keep = plain_contiguous(packed_in);
  *R = bits_from_packed(*keep, allow_r1);
  check_shape_and_tiles(*keep, m, k);
  return packed_words(*keep);
}

int64_t row_block_grain(int64_t k) {
  const int64_t per_block = 32 * k;
  return (kMinWeightsPerThread + per_block - 1) / per_block;
}

void layer_product_all(const Kernels& kern, const QuantLayer& w, ProductPath path, const float* xr, float* y,
                       int64_t B, int64_t grain) {
  if (path == PATH_WIDE) {
    run_matmul_wide(kern, w.packed, xr, y, B, w.m, w.k, w.R, w.wscale, false, grain > 0);
    if (w.packed2 != nullptr) run_matmul_wide(kern, w.packed2, xr, y, B, w.m, w.k, w.R2, w.wscale2, true, grain > 0);
    return;
  }
  const auto run = [&](int64_t b0, int64_t b1) { layer_product(kern, w, path, xr, y, B, b0, b1); };
  if (grain > 0) {
    at::parallel_for(0, w.m / 32, grain, run);
  } else {
    run(0, w.m / 32);
  }
}

}  // namespace zeb_cpu
