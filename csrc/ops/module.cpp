// Module entry of _C_cpu: the registry of exported functions, the trellis
// operators (decompress, matrix-vector, matrix-matrix), the fused linear layer
// and the Python entry of the block-diagonal Hadamard transform.
//
// Every operator validates all of its arguments, in a fixed order, before it
// allocates its result, writes a caller's `out` or runs a kernel.
#include <cstring>
#include <string>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <c10/util/Optional.h>
#include <torch/csrc/utils/pybind.h>

#include "ops/hadamard.h"
#include "ops/moe.h"
#include "ops/checks.h"
#include "kernels/kernels.h"

namespace py = pybind11;

namespace zeb_cpu {
namespace {

using at::Tensor;

constexpr const char* kShapeMsg = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (";

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0;
}

int bits_from_packed(const Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = static_cast<int>(packed.size(1) / 16);
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lo && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * R, "trellis_packed columns must be a multiple of 16");
  return R;
}

void check_shape_and_tiles(const Tensor& packed, int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k), kShapeMsg, m, ", ", k, ")");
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

Tensor matvec_trellis_3inst_cpu(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale,
                                c10::optional<Tensor> out_opt, bool accum) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  x = plain_contiguous(x);
  packed = plain_contiguous(packed);
  const int R = bits_from_packed(packed, accum);
  check_shape_and_tiles(packed, m, k);
  init_lut();
  Tensor out = out_opt.has_value() ? *out_opt : at::empty({m}, x.options());
  TORCH_CHECK(out.is_contiguous() && out.numel() == m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU (m,) fp32 tensor");
  const uint16_t* pp = packed_words(packed);
  check_out_does_not_alias(out, x, packed);
  const Kernels& kern = active();
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
  });
  return out;
}

Tensor matmul_trellis_3inst_cpu(Tensor x, Tensor packed, int64_t m, int64_t k, double wscale,
                                c10::optional<Tensor> out_opt, bool accum) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == k, "x must be (B, k)");
  const int64_t B = x.size(0);
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "); larger batches take the dense-transient path");
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  x = plain_contiguous(x);
  packed = plain_contiguous(packed);
  const int R = bits_from_packed(packed, accum);
  check_shape_and_tiles(packed, m, k);
  init_lut();
  Tensor out = out_opt.has_value() ? *out_opt : at::empty({B, m}, x.options());
  TORCH_CHECK(out.is_contiguous() && out.numel() == B * m && out.scalar_type() == at::kFloat &&
                  out.device().is_cpu(),
              "out must be a contiguous CPU (B, m) fp32 tensor");
  const uint16_t* pp = packed_words(packed);
  check_out_does_not_alias(out, x, packed);
  const Kernels& kern = active();
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
  });
  return out;
}

Tensor blockdiag_fht_cpu(const Tensor& x, const Tensor& meta) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  check_meta_table(meta, x.size(1), "meta");
  Tensor out = plain_contiguous(x).clone();
  const Tensor mc = plain_contiguous(meta);
  blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1), mc.data_ptr<int32_t>(),
                     mc.size(0));
  return out;
}

int64_t cpu_batch_max() { return batch_max(); }

Tensor fused_linear_impl(const Tensor& x2d, const Tensor& sv, const Tensor& su, const Tensor& packed,
                         const c10::optional<Tensor>& packed2, double inv_rs2, const Tensor& meta_n,
                         const Tensor& meta_m, double wscale, int64_t in_features,
                         int64_t out_features, int64_t n_pad, int64_t m_pad) {
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features, "trellis layers are unpadded; got n_pad ",
              n_pad, " != in ", in_features, " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0), "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  // Beyond the checks above: the input width must be the layer's (a width of 1
  // would otherwise broadcast against sv), the sign vectors must be on the CPU
  // (an in-place multiply by a tensor of another device can be a silent no-op),
  // and the meta tables must describe blocks inside rows of n_pad and m_pad
  // elements.
  TORCH_CHECK(x2d.size(1) == in_features, "x must be (B, in_features): got width ", x2d.size(1),
              " for in_features ", in_features);
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(), "sv and su must be CPU tensors");
  check_meta_table(meta_n, n_pad, "blocks_n_meta");
  check_meta_table(meta_m, m_pad, "blocks_m_meta");
  init_lut();
  const int64_t B = x2d.size(0);

  Tensor xr = (x2d.to(at::kFloat) * sv.reshape({-1}).to(at::kFloat)).contiguous();
  const Tensor mn = plain_contiguous(meta_n);
  blockdiag_fht_rows(xr.data_ptr<float>(), B, n_pad, mn.data_ptr<int32_t>(), mn.size(0));

  Tensor y;
  const double ws2 = wscale * inv_rs2;
  if (B <= cpu_batch_max() && B == 1) {
    const Tensor xv = xr.view({n_pad});
    y = matvec_trellis_3inst_cpu(xv, packed, m_pad, n_pad, wscale, c10::nullopt, false).view({1, m_pad});
    if (has_s2) {
      matvec_trellis_3inst_cpu(xv, *packed2, m_pad, n_pad, ws2, y.view({m_pad}), true);
    }
  } else if (B <= cpu_batch_max()) {
    y = matmul_trellis_3inst_cpu(xr, packed, m_pad, n_pad, wscale, c10::nullopt, false);
    if (has_s2) {
      matmul_trellis_3inst_cpu(xr, *packed2, m_pad, n_pad, ws2, y, true);
    }
  } else {
    Tensor W = decompress_trellis_3inst_cpu(packed, m_pad, n_pad, false).to(at::kFloat);
    if (has_s2) {
      const Tensor W2 = decompress_trellis_3inst_cpu(*packed2, m_pad, n_pad, true);
      W.add_(W2.to(at::kFloat), inv_rs2);
    }
    y = xr.matmul(W.t());
    y.mul_(static_cast<float>(wscale));
    y = y.contiguous();
  }

  const Tensor mm = plain_contiguous(meta_m);
  blockdiag_fht_rows(y.data_ptr<float>(), B, m_pad, mm.data_ptr<int32_t>(), mm.size(0));
  y.mul_(su.reshape({-1}).to(at::kFloat));
  return y;
}

Tensor fused_linear_trellis_3inst_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                      const Tensor& packed, const Tensor& meta_n, const Tensor& meta_m,
                                      double wscale, int64_t in_features, int64_t out_features,
                                      int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, c10::nullopt, 0.0, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

Tensor fused_linear_trellis_3inst_rvq2_cpu(const Tensor& x2d, const Tensor& sv, const Tensor& su,
                                           const Tensor& packed, const Tensor& packed2,
                                           const Tensor& meta_n, const Tensor& meta_m, double wscale,
                                           double inv_resid_scale2, int64_t in_features,
                                           int64_t out_features, int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

Tensor lut_cpu() {
  init_lut();
  Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  std::memcpy(t.data_ptr<at::Half>(), g_lut16, sizeof g_lut16);
  return t;
}

}  // namespace
}  // namespace zeb_cpu

PYBIND11_MODULE(_C_cpu, m) {
  using namespace zeb_cpu;
  m.def("zeb_decompress_trellis_3inst_cpu", &decompress_trellis_3inst_cpu, py::arg("trellis_packed"),
        py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  m.def("zeb_trellis_3inst_lut_cpu", &lut_cpu);
  m.def("zeb_trellis_cpu_kernel_supported", &kernel_supported, py::arg("m"), py::arg("k"));
  register_moe_bindings(m);
  m.def("zeb_cpu_active_isa", []() { return std::string(active_name()); });
  m.def(
      "zeb_cpu_isa_available",
      [](const std::string& name) {
        for (unsigned t = 0; t < TIER_COUNT; ++t) {
          if (name == g_tier_names[t]) return tier_available(Tier(t));
        }
        return false;
      },
      py::arg("name"));
  m.def(
      "zeb_cpu_set_isa",
      [](const std::string& name) {
        // A name with an embedded NUL names no tier, even if its prefix does.
        if (name.find('\0') != std::string::npos) {
          throw std::runtime_error("unknown zeb CPU isa tier: " + name +
                                   " (want scalar|avx2|avx512|avx512fp16|auto)");
        }
        set_tier_by_name(name.c_str());
      },
      py::arg("name"));
  m.def("zeb_decode_matvec_trellis_3inst_cpu", &matvec_trellis_3inst_cpu, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("zeb_blockdiag_fht_cpu", &blockdiag_fht_cpu, py::arg("x"), py::arg("meta"));
  m.def("zeb_decode_matmul_trellis_3inst_cpu", &matmul_trellis_3inst_cpu, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("zeb_fused_linear_trellis_3inst_cpu", &fused_linear_trellis_3inst_cpu, py::arg("x"),
        py::arg("sv"), py::arg("su"), py::arg("trellis_packed"), py::arg("blocks_n_meta"),
        py::arg("blocks_m_meta"), py::arg("wscale"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("zeb_fused_linear_trellis_3inst_rvq2_cpu", &fused_linear_trellis_3inst_rvq2_cpu,
        py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
        py::arg("trellis_packed2"), py::arg("blocks_n_meta"), py::arg("blocks_m_meta"),
        py::arg("wscale"), py::arg("inv_resid_scale2"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def(
      "zeb_cpu_set_decode_variant",
      [](const std::string& variant) {
        if (variant == "auto") {
          g_decode_variant = DECODE_AUTO;
        } else if (variant == "arith") {
          g_decode_variant = DECODE_ARITH;
        } else if (variant == "lut") {
          g_decode_variant = DECODE_LUT;
        } else {
          throw std::runtime_error("unknown decode variant: " + variant + " (want auto|arith|lut)");
        }
      },
      py::arg("variant"));
}
