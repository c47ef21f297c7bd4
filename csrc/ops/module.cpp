// Module entry of _C_cpu: the registry of exported functions, in their fixed
// order, and the small functions defined by the registry itself (tier and
// decode-variant controls, the decode table, the shape query).
#include <cstring>
#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "kernels/kernels.h"
#include "ops/docstrings.h"
#include "ops/fused_linear.h"
#include "ops/hadamard.h"
#include "ops/moe.h"
#include "ops/trellis_ops.h"

namespace py = pybind11;

namespace zeb_cpu {
namespace {

using at::Tensor;

// Returns a fresh copy on each call, so a caller that writes to the result leaves the table used
// by the kernels unchanged.
Tensor lut_cpu() {
  // The table must be set up before it is copied; the operators make this call themselves before
  // they run a kernel.
  init_lut();
  Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf).device(at::kCPU));
  // The byte count comes from the table, not the tensor: 65536 halves take 131072 bytes, and
  // g_lut16 must be an array of exactly that size. A larger one would write past the tensor, a
  // smaller one would leave its tail uninitialised.
  std::memcpy(t.data_ptr<at::Half>(), g_lut16, sizeof g_lut16);
  return t;
}

}  // namespace
}  // namespace zeb_cpu

// pybind11 pairs each py::arg with a C++ parameter by position, so swapping two names of the same
// type still compiles but misroutes keyword calls.
PYBIND11_MODULE(_C_cpu, m) {
  using namespace zeb_cpu;
  // With allow_r1 left false, 16 packed columns (R = 1) are refused and 32 (R = 2) are accepted.
  m.def("zeb_decompress_trellis_3inst_cpu", &decompress_trellis_3inst_cpu, doc::kDecompress, py::arg("trellis_packed"),
        py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  m.def("zeb_trellis_3inst_lut_cpu", &lut_cpu, doc::kLut);
  m.def("zeb_trellis_cpu_kernel_supported", &shape_supported, doc::kKernelSupported, py::arg("m"), py::arg("k"));
  register_moe_bindings(m);
  m.def("zeb_cpu_active_isa", []() { return std::string(active_name()); }, doc::kActiveIsa);
  m.def(
      "zeb_cpu_isa_available",
      [](const std::string& name) {
        // The cast to Tier relies on g_tier_names being indexed by the enum's values.
        for (unsigned t = 0; t < TIER_COUNT; ++t) {
          if (name == g_tier_names[t]) return tier_available(Tier(t));
        }
        return false;
      },
      doc::kIsaAvailable, py::arg("name"));
  m.def(
      "zeb_cpu_set_isa",
      [](const std::string& name) {
        // A name with an embedded NUL names no tier, even if its prefix does.
        if (name.find('\0') != std::string::npos) {
          throw std::runtime_error("unknown zeb CPU isa tier: " + name +
                                   " (want scalar|avx2|avx512|avx512fp16|auto)");
        }
        // c_str() ends at the first NUL, so without the check above "avx2\0x" would be passed on
        // as "avx2".
        set_tier_by_name(name.c_str());
      },
      doc::kSetIsa, py::arg("name"));
  // Without out a new tensor is returned; accum=True requires out and also admits R = 1.
  m.def("zeb_decode_matvec_trellis_3inst_cpu", &matvec_trellis_3inst_cpu, doc::kMatvec, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("zeb_blockdiag_fht_cpu", &blockdiag_fht_cpu, doc::kFht, py::arg("x"), py::arg("meta"));
  m.def("zeb_decode_matmul_trellis_3inst_cpu", &matmul_trellis_3inst_cpu, doc::kMatmul, py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  // Binds the CPU function directly; the node that refuses a backward is attached only on the
  // torch.ops route.
  m.def("zeb_fused_linear_trellis_3inst_cpu", &fused_linear_trellis_3inst_cpu, doc::kFusedLinear, py::arg("x"),
        py::arg("sv"), py::arg("su"), py::arg("trellis_packed"), py::arg("blocks_n_meta"),
        py::arg("blocks_m_meta"), py::arg("wscale"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("zeb_fused_linear_trellis_3inst_rvq2_cpu", &fused_linear_trellis_3inst_rvq2_cpu, doc::kFusedLinearRvq2,
        py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
        py::arg("trellis_packed2"), py::arg("blocks_n_meta"), py::arg("blocks_m_meta"),
        py::arg("wscale"), py::arg("inv_resid_scale2"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def(
      "zeb_cpu_set_decode_variant",
      [](const std::string& variant) {
        if (variant == "auto") {
          set_decode_variant(DECODE_AUTO);
        } else if (variant == "arith") {
          set_decode_variant(DECODE_ARITH);
        } else if (variant == "lut") {
          set_decode_variant(DECODE_LUT);
        } else {
          // Matching is exact, so "LUT" ends here and the variant set earlier stays in force.
          throw std::runtime_error("unknown decode variant: " + variant + " (want auto|arith|lut)");
        }
      },
      doc::kSetDecodeVariant, py::arg("variant"));
}
