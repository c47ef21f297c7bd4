// The fused linear layers registered with torch's dispatcher from C++.
//
// A generated token calls the fused layer once per projection, so the cost of
// reaching the kernel counts for every one of them: registered here, torch.ops
// and compiled graphs reach the kernel without a Python kernel in between (see
// docs/RESULTS.md).  The schemas are the ones callers already know; the shape
// (fake) functions stay in Python (zeb_trellis/ops.py).
#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include "ops/fused_linear.h"
#include "ops/int8_linear.h"
#include "ops/refuse_backward.h"

namespace zeb_cpu {
namespace {

using at::Tensor;

using Sym = c10::SymInt;

// Below autograd the call goes back through the dispatcher, so that fake and
// meta tensors (tracing, torch.compile) reach the shape functions, CPU tensors the kernels.
Tensor fused_linear_autograd(c10::DispatchKeySet keys, const Tensor& x, const Tensor& sv, const Tensor& su,
                             const Tensor& packed, const Tensor& meta_n, const Tensor& meta_m, double wscale,
                             Sym in_features, Sym out_features, Sym n_pad, Sym m_pad) {
  static auto op = c10::Dispatcher::singleton()
                       .findSchemaOrThrow("zeb_trellis::fused_linear", "")
                       .typed<Tensor(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                     const Tensor&, double, Sym, Sym, Sym, Sym)>();
  Tensor y;
  {
    at::AutoDispatchBelowADInplaceOrView below;
    y = op.redispatch(keys & c10::after_autograd_keyset, x, sv, su, packed, meta_n, meta_m, wscale,
                      in_features, out_features, n_pad, m_pad);
  }
  return refuse_backward("zeb_trellis::fused_linear", y, x, sv, su);
}

Tensor fused_linear_rvq2_autograd(c10::DispatchKeySet keys, const Tensor& x, const Tensor& sv, const Tensor& su,
                                  const Tensor& packed, const Tensor& packed2, const Tensor& meta_n,
                                  const Tensor& meta_m, double wscale, double inv_resid_scale2, Sym in_features,
                                  Sym out_features, Sym n_pad, Sym m_pad) {
  static auto op = c10::Dispatcher::singleton()
                       .findSchemaOrThrow("zeb_trellis::fused_linear_rvq2", "")
                       .typed<Tensor(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                     const Tensor&, const Tensor&, double, double, Sym, Sym, Sym, Sym)>();
  Tensor y;
  {
    at::AutoDispatchBelowADInplaceOrView below;
    y = op.redispatch(keys & c10::after_autograd_keyset, x, sv, su, packed, packed2, meta_n, meta_m, wscale,
                      inv_resid_scale2, in_features, out_features, n_pad, m_pad);
  }
  return refuse_backward("zeb_trellis::fused_linear_rvq2", y, x, sv, su);
}

}  // namespace
}  // namespace zeb_cpu

TORCH_LIBRARY_FRAGMENT(zeb_trellis, m) {
  m.def(
      "fused_linear(Tensor x, Tensor sv, Tensor su, Tensor trellis_packed, Tensor blocks_n_meta, "
      "Tensor blocks_m_meta, float wscale, SymInt in_features, SymInt out_features, SymInt n_pad, "
      "SymInt m_pad) -> Tensor");
  m.def(
      "fused_linear_rvq2(Tensor x, Tensor sv, Tensor su, Tensor trellis_packed, Tensor trellis_packed2, "
      "Tensor blocks_n_meta, Tensor blocks_m_meta, float wscale, float inv_resid_scale2, SymInt in_features, "
      "SymInt out_features, SymInt n_pad, SymInt m_pad) -> Tensor");
  m.def("int8_linear(Tensor x, Tensor weight, Tensor scale) -> Tensor");
}

TORCH_LIBRARY_IMPL(zeb_trellis, CPU, m) {
  m.impl("fused_linear", &zeb_cpu::fused_linear_trellis_3inst_cpu);
  m.impl("fused_linear_rvq2", &zeb_cpu::fused_linear_trellis_3inst_rvq2_cpu);
  m.impl("int8_linear", &zeb_cpu::int8_linear_cpu);
}

TORCH_LIBRARY_IMPL(zeb_trellis, Autograd, m) {
  m.impl("fused_linear", &zeb_cpu::fused_linear_autograd);
  m.impl("fused_linear_rvq2", &zeb_cpu::fused_linear_rvq2_autograd);
}
