// Fused gated mixture-of-experts block: routing, per-expert gate/up bracket,
// gated activation, down bracket and the weighted combination, in one call.
// Parallel across experts when enough experts received rows to occupy every
// thread, otherwise experts run one after another with their kernels split
// over row blocks.
#include "ops/moe.h"

#include <algorithm>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>
#include <torch/csrc/utils/pybind.h>
#include <torch/library.h>

#include "ops/docstrings.h"
#include "ops/hadamard.h"
#include "ops/layer.h"
#include "ops/checks.h"
#include "ops/refuse_backward.h"
#include "kernels/kernels.h"
#include "ops/trellis_ops.h"

namespace zeb_cpu {
namespace {

using at::Tensor;

int moe_bits(const Tensor& packed) {
  TORCH_CHECK(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)");
  const int64_t cols = packed.size(2);
  const int64_t R = cols / 16;
  TORCH_CHECK(R <= kMaxBits || cols != 16 * R, "trellis CPU MoE supports R (bits/weight) 2-4, got ",
              static_cast<double>(cols) / 16.0, " (the packed experts are ", packed.sizes(),
              ", expected [E, (out/16)*(in/16), 16*R]: a transposed tensor?)");
  TORCH_CHECK(bits_supported(R, 2) && cols == 16 * R, "trellis CPU MoE supports R (bits/weight) 2-4, got ",
              static_cast<double>(cols) / 16.0);
  return static_cast<int>(R);
}

// One expert's linear layer over its routed rows:
// y = su_e * H_m(wscale * W * H_k(sv * rows_in)), rows_in fp32 (n, k).
Tensor expert_bracket(const Tensor& rows_in, const Tensor& sv, const Tensor& su_e, const Tensor& packed_e,
                      const Tensor& meta_n, const Tensor& meta_m, float wscale, int64_t m, int64_t k, int R,
                      bool inner_parallel) {
  const int64_t n = rows_in.size(0);
  TORCH_CHECK(shape_supported(m, k),
              "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
  const Tensor xf = plain_contiguous(rows_in);
  const Tensor svf = plain_contiguous(sv.reshape({-1}).to(at::kFloat));
  const Tensor suf = plain_contiguous(su_e.reshape({-1}).to(at::kFloat));
  const Tensor mn = plain_contiguous(meta_n);
  const Tensor mm = plain_contiguous(meta_m);
  QuantLayer w;
  w.m = m;
  w.k = k;
  w.packed = reinterpret_cast<const uint16_t*>(packed_e.data_ptr<int16_t>());
  w.R = R;
  w.wscale = wscale;
  w.sv = svf.data_ptr<float>();
  w.su = suf.data_ptr<float>();
  w.meta_n = mn.data_ptr<int32_t>();
  w.blocks_n = mn.size(0);
  w.meta_m = mm.data_ptr<int32_t>();
  w.blocks_m = mm.size(0);

  Tensor xr = at::empty({n, k}, xf.options());
  layer_input(w, xf.data_ptr<float>(), xr.data_ptr<float>(), 0, n);
  // The matrix-matrix kernels hold at most 8 batch rows, whatever the
  // configured batch maximum says; larger batches take the wide kernel.
  const ProductPath path = product_path(n, std::min<int64_t>(batch_max(), 8));
  Tensor y = at::empty({n, m}, xf.options());
  layer_product_all(active(), w, path, xr.data_ptr<float>(), y.data_ptr<float>(), n, inner_parallel ? 1 : 0);
  layer_output(w, y.data_ptr<float>(), 0, n);
  return y;
}

// Splits the first bracket's (n, 2 * inter) output by columns: the first inter are the gate, the
// rest the values it multiplies. The result is (n, inter), the input width of the second bracket.
Tensor apply_gated_activation(const Tensor& y, int64_t inter, int64_t activation) {
  const Tensor gate = y.slice(1, 0, inter);
  const Tensor up = y.slice(1, inter);
  Tensor g;
  if (activation == 0) {
    g = at::silu(gate);
  } else if (activation == 1) {
    g = at::gelu(gate, "tanh");
  } else {
    // Only activation 2 gets here, since the entry refuses values outside 0 to 2.
    g = at::pow(at::relu(gate), 2);
  }
  return (g * up).contiguous();
}

Tensor fused_moe_trellis_3inst_cpu(const Tensor& x, const Tensor& topk_ids, const Tensor& topk_weights,
                                   const Tensor& w13_packed_in, const Tensor& w13_SU, const Tensor& w13_SV,
                                   const Tensor& w13_Wscale, const Tensor& w2_packed_in, const Tensor& w2_SU,
                                   const Tensor& w2_SV, const Tensor& w2_Wscale, int64_t hidden,
                                   int64_t inter, int64_t w13_out, const Tensor& meta_n_w13,
                                   const Tensor& meta_m_w13, const Tensor& meta_n_w2,
                                   const Tensor& meta_m_w2, int64_t activation) {
  TORCH_CHECK(x.device().is_cpu(), "x must be a CPU tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == hidden, "x must be (tokens, hidden)");
  TORCH_CHECK(topk_ids.dim() == 2 && topk_weights.sizes() == topk_ids.sizes(),
              "topk_ids and topk_weights must both be (tokens, top_k)");
  TORCH_CHECK(topk_ids.size(0) == x.size(0), "routing rows must match tokens");
  int64_t twice_inter = 0;
  TORCH_CHECK(!__builtin_mul_overflow(inter, int64_t(2), &twice_inter) && w13_out == twice_inter,
              "this entry is gated-only: w13_out must be 2*intermediate, got ",
              w13_out, " vs ", inter);
  TORCH_CHECK(activation >= 0 && activation <= 2,
              "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants have "
              "no gated fused path");
  // Leading size, or -1 for a 0-d tensor (which then fails the comparison
  // below instead of raising an index error).
  auto dim0 = [](const Tensor& t) { return t.dim() >= 1 ? t.size(0) : int64_t(-1); };
  const int64_t E = dim0(w13_packed_in);
  TORCH_CHECK(E >= 0 && dim0(w2_packed_in) == E && dim0(w13_SU) == E && dim0(w2_SU) == E &&
                  w13_Wscale.numel() == E && w2_Wscale.numel() == E,
              "per-expert tensors disagree on the number of experts");
  TORCH_CHECK(w13_SV.numel() == hidden && w2_SV.numel() == inter,
              "SV is shared across experts and sized by the shard's INPUT dim");
  const int R13 = moe_bits(w13_packed_in);
  const int R2 = moe_bits(w2_packed_in);

  // Beyond the checks above, nothing may make an expert read outside the
  // tensors it is given: every tensor is on the CPU, the packed words are
  // int16 and hold exactly one matrix per expert, every output sign vector
  // has one factor per output feature, and the meta tables fit their widths.
  for (const Tensor* t : {&topk_ids, &topk_weights, &w13_packed_in, &w13_SU, &w13_SV, &w13_Wscale,
                          &w2_packed_in, &w2_SU, &w2_SV, &w2_Wscale}) {
    TORCH_CHECK(t->device().is_cpu(), "fused MoE tensors must all be CPU tensors");
  }
  TORCH_CHECK(w13_packed_in.scalar_type() == at::kShort && w2_packed_in.scalar_type() == at::kShort,
              "packed MoE weights must be int16");
  TORCH_CHECK(tile_count_is(w13_packed_in.size(1), w13_out, hidden), "w13_trellis_packed holds ",
              w13_packed_in.size(1), " tiles per expert, expected (w13_out/16)*(hidden/16) for w13_out ",
              w13_out, " and hidden ", hidden);
  TORCH_CHECK(tile_count_is(w2_packed_in.size(1), hidden, inter), "w2_trellis_packed holds ",
              w2_packed_in.size(1), " tiles per expert, expected (hidden/16)*(inter/16) for hidden ",
              hidden, " and inter ", inter);
  TORCH_CHECK(w13_SU.dim() == 2 && w13_SU.size(1) == w13_out, "w13_SU must be (E, w13_out_features)");
  TORCH_CHECK(w2_SU.dim() == 2 && w2_SU.size(1) == hidden, "w2_SU must be (E, hidden_size)");
  check_meta_table(meta_n_w13, hidden, "blocks_n_w13_meta");
  check_meta_table(meta_m_w13, w13_out, "blocks_m_w13_meta");
  check_meta_table(meta_n_w2, inter, "blocks_n_w2_meta");
  check_meta_table(meta_m_w2, hidden, "blocks_m_w2_meta");

  init_lut();
  const int64_t T = x.size(0);
  const int64_t topk = topk_ids.size(1);
  const int64_t routings = T * topk;
  const Tensor xf = plain_contiguous(x.to(at::kFloat));
  const Tensor ids = plain_contiguous(topk_ids.to(at::kLong));
  const Tensor wts = plain_contiguous(topk_weights.to(at::kFloat));
  const Tensor w13_packed = plain_contiguous(w13_packed_in);
  const Tensor w2_packed = plain_contiguous(w2_packed_in);
  const Tensor ws13 = plain_contiguous(w13_Wscale.reshape({-1}).to(at::kFloat));
  const Tensor ws2 = plain_contiguous(w2_Wscale.reshape({-1}).to(at::kFloat));

  std::vector<std::vector<int64_t>> by_expert(static_cast<size_t>(E));
  const int64_t* idp = ids.data_ptr<int64_t>();
  for (int64_t r = 0; r < routings; ++r) {
    const int64_t e = idp[r];
    if (e >= 0 && e < E) by_expert[static_cast<size_t>(e)].push_back(r);  // other shards' experts skipped
  }
  Tensor expert_out = at::zeros({routings, hidden}, xf.options());
  std::vector<int64_t> used;
  for (int64_t e = 0; e < E; ++e) {
    if (!by_expert[static_cast<size_t>(e)].empty()) used.push_back(e);
  }

  auto run_expert = [&](int64_t e, bool inner_parallel) {
    // Grad mode is per thread: a worker of the parallel loop has it on whatever its caller set, and the rows'
    // gather would refuse inputs that require grad (the result's gradient node comes from the caller).
    at::NoGradGuard no_grad;
    const std::vector<int64_t>& rs = by_expert[static_cast<size_t>(e)];
    const int64_t n = static_cast<int64_t>(rs.size());
    Tensor rows = at::empty({n, hidden}, xf.options());
    Tensor sel = at::empty({n}, at::TensorOptions().dtype(at::kLong));
    int64_t* selp = sel.data_ptr<int64_t>();
    for (int64_t i = 0; i < n; ++i) selp[i] = rs[static_cast<size_t>(i)] / topk;
    at::index_select_out(rows, xf, 0, sel);
    const Tensor h = expert_bracket(rows, w13_SV, w13_SU[e], w13_packed[e], meta_n_w13, meta_m_w13,
                                    ws13.data_ptr<float>()[e], w13_out, hidden, R13, inner_parallel);
    const Tensor act = apply_gated_activation(h, inter, activation);
    const Tensor z = expert_bracket(act, w2_SV, w2_SU[e], w2_packed[e], meta_n_w2, meta_m_w2,
                                    ws2.data_ptr<float>()[e], hidden, inter, R2, inner_parallel);
    const Tensor zc = z.contiguous();
    const float* zp = zc.data_ptr<float>();
    float* outp = expert_out.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      std::copy(zp + i * hidden, zp + (i + 1) * hidden, outp + rs[static_cast<size_t>(i)] * hidden);
    }
  };

  const int64_t n_used = static_cast<int64_t>(used.size());
  if (n_used >= at::get_num_threads()) {
    at::parallel_for(0, n_used, 1, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) run_expert(used[static_cast<size_t>(i)], false);
    });
  } else {
    for (int64_t e : used) run_expert(e, true);
  }

  const Tensor grouped = expert_out.view({T, topk, hidden});
  return (grouped * wts.unsqueeze(-1)).sum(1).contiguous();
}

using Sym = c10::SymInt;

// Below autograd the call goes back through the dispatcher, as for the fused linear layers: fake and meta
// tensors reach the shape function, CPU tensors the kernel; a backward through the result raises.
Tensor fused_moe_autograd(c10::DispatchKeySet keys, const Tensor& x, const Tensor& topk_ids,
                          const Tensor& topk_weights, const Tensor& w13_packed, const Tensor& w13_SU,
                          const Tensor& w13_SV, const Tensor& w13_Wscale, const Tensor& w2_packed,
                          const Tensor& w2_SU, const Tensor& w2_SV, const Tensor& w2_Wscale, Sym hidden, Sym inter,
                          Sym w13_out, const Tensor& meta_n_w13, const Tensor& meta_m_w13, const Tensor& meta_n_w2,
                          const Tensor& meta_m_w2, int64_t activation) {
  static auto op = c10::Dispatcher::singleton()
                       .findSchemaOrThrow("zeb_trellis::fused_moe", "")
                       .typed<Tensor(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                     const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                     const Tensor&, Sym, Sym, Sym, const Tensor&, const Tensor&, const Tensor&,
                                     const Tensor&, int64_t)>();
  Tensor y;
  {
    at::AutoDispatchBelowADInplaceOrView below;
    y = op.redispatch(keys & c10::after_autograd_keyset, x, topk_ids, topk_weights, w13_packed, w13_SU, w13_SV,
                      w13_Wscale, w2_packed, w2_SU, w2_SV, w2_Wscale, hidden, inter, w13_out, meta_n_w13,
                      meta_m_w13, meta_n_w2, meta_m_w2, activation);
  }
  return refuse_backward("zeb_trellis::fused_moe", y, x, topk_weights, w13_SU, w13_SV, w13_Wscale, w2_SU, w2_SV,
                         w2_Wscale);
}

}  // namespace

void register_moe_bindings(pybind11::module_& m) {
  namespace py = pybind11;
  // Several Python names differ from the C++ ones, such as intermediate_size for inter and
  // activation_type for activation, so only their position ties them together.
  m.def("zeb_fused_moe_trellis_3inst_cpu", &fused_moe_trellis_3inst_cpu, doc::kFusedMoe, py::arg("x"), py::arg("topk_ids"),
        py::arg("topk_weights"), py::arg("w13_trellis_packed"), py::arg("w13_SU"), py::arg("w13_SV"),
        py::arg("w13_Wscale"), py::arg("w2_trellis_packed"), py::arg("w2_SU"), py::arg("w2_SV"),
        py::arg("w2_Wscale"), py::arg("hidden_size"), py::arg("intermediate_size"),
        py::arg("w13_out_features"), py::arg("blocks_n_w13_meta"), py::arg("blocks_m_w13_meta"),
        py::arg("blocks_n_w2_meta"), py::arg("blocks_m_w2_meta"), py::arg("activation_type"));
}

}  // namespace zeb_cpu

// torch.ops.zeb_trellis.fused_moe: registered here, a call reaches the kernel without a Python kernel in between
// (whose wrapper imports torch's compiler on the first call, about a second); its shape function is in Python.
TORCH_LIBRARY_FRAGMENT(zeb_trellis, m) {
  m.def(
      "fused_moe(Tensor x, Tensor topk_ids, Tensor topk_weights, Tensor w13_trellis_packed, Tensor w13_SU, "
      "Tensor w13_SV, Tensor w13_Wscale, Tensor w2_trellis_packed, Tensor w2_SU, Tensor w2_SV, Tensor w2_Wscale, "
      "SymInt hidden_size, SymInt intermediate_size, SymInt w13_out_features, Tensor blocks_n_w13_meta, "
      "Tensor blocks_m_w13_meta, Tensor blocks_n_w2_meta, Tensor blocks_m_w2_meta, int activation_type) -> Tensor");
}

TORCH_LIBRARY_IMPL(zeb_trellis, CPU, m) { m.impl("fused_moe", &zeb_cpu::fused_moe_trellis_3inst_cpu); }

TORCH_LIBRARY_IMPL(zeb_trellis, Autograd, m) { m.impl("fused_moe", &zeb_cpu::fused_moe_autograd); }
