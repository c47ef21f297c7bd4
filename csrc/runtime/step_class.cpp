// torch.classes.zeb_trellis.DecodeStep: the native decode step, built from a
// decoder's own tensors (held, not copied: the key/value caches it writes are
// the decoder's) and run with one call per step.
//
// Every tensor is checked when it is given, and again, cheaply, at every call
// (the same storage, shape and layout): Python may resize or replace a tensor
// in place between calls, and the step must then refuse, not read freed
// memory.  Calls on one step are serialised.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <torch/custom_class.h>
#include <torch/library.h>

#include "kernels/kernels.h"
#include "ops/checks.h"
#include "ops/hadamard.h"
#include "runtime/decode_step.h"

namespace zeb_cpu {
namespace {

using at::Tensor;

const char* const kProjNames[PROJ_COUNT] = {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj",
                                            "down_proj"};

// A tensor the step reads or writes, with what it was when it was given.
struct Held {
  Tensor t;
  std::vector<int64_t> shape;
  const void* data;
};

class DecodeStep : public torch::CustomClassHolder {
 public:
  DecodeStep(int64_t vocab, int64_t dim, int64_t n_heads, int64_t n_kv_heads, int64_t head_dim, int64_t ffn_dim,
             double eps, Tensor embed, Tensor final_norm, Tensor rope_cos, Tensor rope_sin) {
    TORCH_CHECK(vocab > 0 && dim > 0 && n_heads > 0 && n_kv_heads > 0 && head_dim > 0 && ffn_dim > 0,
                "DecodeStep: sizes must be positive");
    TORCH_CHECK(n_heads % n_kv_heads == 0, "DecodeStep: ", n_heads, " heads do not share ", n_kv_heads,
                " key/value heads evenly");
    TORCH_CHECK(head_dim % 2 == 0, "DecodeStep: head_dim must be even, got ", head_dim);
    TORCH_CHECK(std::isfinite(eps) && eps >= 0, "DecodeStep: eps must be finite and not negative");
    TORCH_CHECK(rope_cos.dim() == 2 && rope_cos.size(0) > 0, "DecodeStep: rope_cos must be (max_seq, head_dim)");
    model_.vocab = vocab;
    model_.dim = dim;
    model_.n_heads = n_heads;
    model_.n_kv_heads = n_kv_heads;
    model_.head_dim = head_dim;
    model_.ffn_dim = ffn_dim;
    model_.max_seq = rope_cos.size(0);
    model_.eps = float(eps);
    // bf16 embeddings (a model quantised from a bf16 source keeps them so) are widened a row at a time
    if (embed.scalar_type() == at::kBFloat16) {
      model_.embed_bf16 = reinterpret_cast<const uint16_t*>(
          hold_input(embed, {vocab, dim}, at::kBFloat16, "embed").data_ptr<at::BFloat16>());
    } else {
      model_.embed = hold_input(embed, {vocab, dim}, at::kFloat, "embed").data_ptr<float>();
    }
    model_.final_norm = hold_input(final_norm, {dim}, at::kFloat, "final_norm").data_ptr<float>();
    model_.rope_cos = hold_input(rope_cos, {model_.max_seq, head_dim}, at::kFloat, "rope_cos").data_ptr<float>();
    model_.rope_sin = hold_input(rope_sin, {model_.max_seq, head_dim}, at::kFloat, "rope_sin").data_ptr<float>();
  }

  // A layer's norms and the caches its keys and values go to: the decoder's
  // own pools of (pages, n_kv_heads, page_size, head_dim), fp32 or bf16, of
  // the first layer's shape and type in every layer.  Until set_page_table,
  // page s of max_seq positions is slot s (a contiguous cache).  `rope`:
  // whether the layer rotates its queries and keys.
  void add_layer(Tensor attn_norm, Tensor ffn_norm, Tensor k_cache, Tensor v_cache, bool rope) {
    std::lock_guard<std::mutex> lock(mutex_);
    StepLayer L;
    L.attn_norm = hold_input(attn_norm, {model_.dim}, at::kFloat, "attn_norm").data_ptr<float>();
    L.ffn_norm = hold_input(ffn_norm, {model_.dim}, at::kFloat, "ffn_norm").data_ptr<float>();
    L.k_cache = hold_cache(k_cache, "k_cache");
    L.v_cache = hold_cache(v_cache, "v_cache");
    L.rope = rope;
    model_.layers.push_back(L);
    set_.push_back(0);
  }

  // Projection `name` of layer `layer`: a quantised layer's tensors, as
  // TrellisLinear holds them.
  void set_projection(int64_t layer, const std::string& name, Tensor packed, c10::optional<Tensor> packed2,
                      Tensor sv, Tensor su, Tensor meta_n, Tensor meta_m, double wscale, double inv_resid_scale2,
                      c10::optional<Tensor> bias) {
    std::lock_guard<std::mutex> lock(mutex_);
    TORCH_CHECK(layer >= 0 && layer < int64_t(model_.layers.size()), "DecodeStep: no layer ", layer, " (",
                model_.layers.size(), " added)");
    int index = -1;
    for (int i = 0; i < PROJ_COUNT; ++i) {
      if (name == kProjNames[i]) index = i;
    }
    TORCH_CHECK(index >= 0, "DecodeStep: unknown projection '", name, "'");
    const int64_t q = model_.n_heads * model_.head_dim, kv = model_.n_kv_heads * model_.head_dim;
    const int64_t outs[PROJ_COUNT] = {q, kv, kv, model_.dim, model_.ffn_dim, model_.ffn_dim, model_.dim};
    const int64_t ins[PROJ_COUNT] = {model_.dim, model_.dim, model_.dim, q, model_.dim, model_.dim, model_.ffn_dim};
    const int64_t m = outs[index], k = ins[index];
    TORCH_CHECK(shape_supported(m, k), "DecodeStep: ", name, " is ", m, " x ", k,
                "; the kernels need m % 32 == 0 and k % 64 == 0");
    TORCH_CHECK(std::isfinite(wscale) && std::isfinite(inv_resid_scale2), "DecodeStep: ", name,
                ": scales must be finite");
    const bool has2 = packed2.has_value() && packed2->numel() > 0;
    TORCH_CHECK(has2 == (inv_resid_scale2 != 0.0), "DecodeStep: ", name,
                ": a second stage needs both its packed words and a non-zero inv_resid_scale2");
    StepProjection p;
    QuantLayer& w = p.layer;
    w.m = m;
    w.k = k;
    w.R = bits_of(packed, 2, name + ".trellis_packed");
    w.packed = words_of(packed, m, k, w.R, name + ".trellis_packed");
    if (has2) {
      w.R2 = bits_of(*packed2, 1, name + ".trellis_packed2");
      w.packed2 = words_of(*packed2, m, k, w.R2, name + ".trellis_packed2");
    }
    // As the fused layer rounds them: the second stage's scale is a product of doubles.
    w.wscale = float(wscale);
    w.wscale2 = float(wscale * inv_resid_scale2);
    w.sv = hold_input(sv, {k}, at::kFloat, name + ".sv").data_ptr<float>();
    w.su = hold_input(su, {m}, at::kFloat, name + ".su").data_ptr<float>();
    check_meta_table(meta_n, k, "blocks_n_meta");
    check_meta_table(meta_m, m, "blocks_m_meta");
    const Tensor mn = hold_input(meta_n, meta_n.sizes().vec(), at::kInt, name + ".blocks_n_meta");
    const Tensor mm = hold_input(meta_m, meta_m.sizes().vec(), at::kInt, name + ".blocks_m_meta");
    w.meta_n = mn.data_ptr<int32_t>();
    w.blocks_n = mn.size(0);
    w.meta_m = mm.data_ptr<int32_t>();
    w.blocks_m = mm.size(0);
    if (bias.has_value()) p.bias = hold_input(*bias, {m}, at::kFloat, name + ".bias").data_ptr<float>();
    model_.layers[layer].proj[index] = p;
    set_[layer] |= 1 << index;
  }

  // Layer `layer`'s experts in place of its gated MLP, as TrellisMoE holds them: the router (n_experts, dim)
  // fp32, each kind's packed words (n_experts, tiles, 16 * R), output signs (n_experts, out), shared input
  // signs (in,) and scales (n_experts,), and its block tables; each row goes to its top_k best experts.
  void set_experts(int64_t layer, Tensor router, Tensor w13_packed, Tensor w13_su, Tensor w13_sv, Tensor w13_wscale,
                   Tensor w2_packed, Tensor w2_su, Tensor w2_sv, Tensor w2_wscale, Tensor meta_n13, Tensor meta_m13,
                   Tensor meta_n2, Tensor meta_m2, int64_t top_k) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Tensor ids = at::arange(router.dim() == 2 ? router.size(0) : 0, at::kLong);
    experts_from(layer, router, {ids}, {w13_packed}, {w13_su}, {w13_sv}, {w13_wscale}, {w2_packed}, {w2_su},
                 {w2_sv}, {w2_wscale}, {meta_n13}, {meta_m13}, {meta_n2}, {meta_m2}, top_k);
  }

  // Layer `layer`'s experts at several widths, as TrellisMoEGroups holds them: block g (its tensors as
  // set_experts takes them, entry g of each list) holds the experts ids[g] (int64), in that order; the blocks
  // hold every expert once and share the gate/up's input signs and block tables.
  void set_expert_groups(int64_t layer, Tensor router, std::vector<Tensor> ids, std::vector<Tensor> w13_packed,
                         std::vector<Tensor> w13_su, std::vector<Tensor> w13_sv, std::vector<Tensor> w13_wscale,
                         std::vector<Tensor> w2_packed, std::vector<Tensor> w2_su, std::vector<Tensor> w2_sv,
                         std::vector<Tensor> w2_wscale, std::vector<Tensor> meta_n13, std::vector<Tensor> meta_m13,
                         std::vector<Tensor> meta_n2, std::vector<Tensor> meta_m2, int64_t top_k) {
    std::lock_guard<std::mutex> lock(mutex_);
    experts_from(layer, router, ids, w13_packed, w13_su, w13_sv, w13_wscale, w2_packed, w2_su, w2_sv, w2_wscale,
                 meta_n13, meta_m13, meta_n2, meta_m2, top_k);
  }

  // GraniteMoE's multipliers: the embeddings', the attention scores' (0: 1 / sqrt(head_dim)), each half-block
  // output's before the residual add, and the logits' divisor.
  void set_scales(double embedding_scale, double attention_scale, double residual_scale, double logit_scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (double v : {embedding_scale, residual_scale, logit_scale}) {
      TORCH_CHECK(std::isfinite(v) && v > 0 && std::isfinite(float(v)) && float(v) > 0,
                  "DecodeStep: the multipliers must be finite and positive, got ", v);
    }
    TORCH_CHECK(std::isfinite(float(attention_scale)) && attention_scale >= 0,
                "DecodeStep: the attention scale must be finite and not negative (0: 1 / sqrt(head_dim)), got ",
                attention_scale);
    model_.embedding_scale = float(embedding_scale);
    model_.attention_scale = float(attention_scale);
    model_.residual_scale = float(residual_scale);
    model_.logit_scale = float(logit_scale);
  }

  // The output head: fp32 (vocab, dim) weights, or int8 with one fp32 scale per row.
  void set_head(Tensor weight, c10::optional<Tensor> row_scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (row_scale.has_value()) {
      model_.head_i8 = hold_input(weight, {model_.vocab, model_.dim}, at::kChar, "head").data_ptr<int8_t>();
      model_.head_scale = hold_input(*row_scale, {model_.vocab}, at::kFloat, "head scale").data_ptr<float>();
      model_.head_f32 = nullptr;
    } else {
      model_.head_f32 = hold_input(weight, {model_.vocab, model_.dim}, at::kFloat, "head").data_ptr<float>();
      model_.head_i8 = nullptr;
      model_.head_scale = nullptr;
    }
  }

  // The page table the caches are read through: (slots, pages per slot) int64, held (the caller takes pages
  // for its slots by writing it in place; every call checks the entries it will read).
  void set_page_table(Tensor table) {
    std::lock_guard<std::mutex> lock(mutex_);
    TORCH_CHECK(model_.pages > 0, "DecodeStep: add the layers (their caches) before the page table");
    const int64_t slot_pages = (model_.max_seq + model_.page_size - 1) / model_.page_size;
    TORCH_CHECK(table.device().is_cpu() && table.scalar_type() == at::kLong && table.dim() == 2 &&
                    table.size(0) >= 1 && table.size(1) == slot_pages && table.is_contiguous() && !table.is_neg(),
                "DecodeStep: the page table must be a contiguous CPU int64 tensor of (slots, ", slot_pages,
                ") pages (", model_.max_seq, " positions in pages of ", model_.page_size, "), got ", table.sizes());
    model_.slots = table.size(0);
    model_.slot_pages = slot_pages;
    model_.page_table = table.data_ptr<int64_t>();
    held_.push_back({table, table.sizes().vec(), table.data_ptr()});
  }

  // Logits (B, vocab) of the B tokens (int64, 1 <= B <= 8) at positions pos .. pos + B - 1.
  Tensor forward(const Tensor& tokens, int64_t pos) {
    return run(tokens, c10::nullopt, consecutive(tokens, pos), std::vector<int64_t>(kStepMaxRows, 0), true, true);
  }

  // B sequences of their own, for one stage of a model split by layers as forward_hidden: row b is the
  // token tokens[b] at position positions[b] of the sequence in cache slot slots[b], attending to that
  // slot's positions up to its own (all int64, 1-D).
  Tensor forward_rows_hidden(const Tensor& tokens, const c10::optional<Tensor>& hidden, const Tensor& positions,
                             const Tensor& slots, bool through_layers, bool logits) {
    check_tokens(tokens);
    const int64_t B = tokens.size(0);
    const std::vector<int64_t> pos = per_row(positions, B, model_.max_seq, "positions");
    const std::vector<int64_t> slot = per_row(slots, B, model_.slots, "slots");
    for (int64_t a = 0; a < B; ++a) {
      for (int64_t b = a + 1; b < B; ++b) {
        TORCH_CHECK(pos[size_t(a)] != pos[size_t(b)] || slot[size_t(a)] != slot[size_t(b)], "DecodeStep: rows ", a,
                    " and ", b, " are both position ", pos[size_t(a)], " of slot ", slot[size_t(a)]);
      }
    }
    return run(tokens, hidden, pos, slot, through_layers, logits);
  }

  // One stage of a model split by layers: from `hidden` (B, dim) fp32 when given, else from the tokens'
  // embeddings; through the layers added when `through_layers`; then logits (B, vocab) when `logits`, else
  // the hidden state (B, dim).  B is the tokens' count either way.
  Tensor forward_hidden(const Tensor& tokens, const c10::optional<Tensor>& hidden, int64_t pos, bool through_layers,
                        bool logits) {
    return run(tokens, hidden, consecutive(tokens, pos), std::vector<int64_t>(kStepMaxRows, 0), through_layers,
               logits);
  }

 private:
  static void check_tokens(const Tensor& tokens) {
    TORCH_CHECK(tokens.device().is_cpu() && tokens.scalar_type() == at::kLong && tokens.dim() == 1,
                "DecodeStep: tokens must be a 1-D CPU int64 tensor");
    const int64_t B = tokens.size(0);
    TORCH_CHECK(B >= 1 && B <= kStepMaxRows, "DecodeStep: 1 to ", kStepMaxRows, " tokens a step, got ", B);
  }

  // pos .. pos + B - 1: one sequence and its drafted tokens.
  std::vector<int64_t> consecutive(const Tensor& tokens, int64_t pos) const {
    check_tokens(tokens);
    const int64_t B = tokens.size(0);
    TORCH_CHECK(pos >= 0 && pos <= model_.max_seq - B, "DecodeStep: positions ", pos, "..", pos + B - 1,
                " do not fit the cache of ", model_.max_seq);
    std::vector<int64_t> out(static_cast<size_t>(B));
    for (int64_t b = 0; b < B; ++b) out[size_t(b)] = pos + b;
    return out;
  }

  // A 1-D int64 tensor of B values, each in 0 .. below - 1.
  static std::vector<int64_t> per_row(const Tensor& t, int64_t B, int64_t below, const char* what) {
    TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == at::kLong && t.dim() == 1 && t.size(0) == B,
                "DecodeStep: ", what, " must be a 1-D CPU int64 tensor of one value per token");
    const Tensor c = t.contiguous();
    const int64_t* p = c.data_ptr<int64_t>();
    std::vector<int64_t> out(p, p + B);
    for (int64_t v : out) {
      TORCH_CHECK(v >= 0 && v < below, "DecodeStep: ", what, " value ", v, " is outside 0..", below - 1);
    }
    return out;
  }

  Tensor run(const Tensor& tokens, const c10::optional<Tensor>& hidden, const std::vector<int64_t>& positions,
             const std::vector<int64_t>& slots, bool through_layers, bool want_logits) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_tokens(tokens);
    const int64_t B = tokens.size(0);
    TORCH_CHECK(int64_t(positions.size()) >= B && int64_t(slots.size()) >= B,
                "DecodeStep: a position and a slot a token");
    if (through_layers) {
      TORCH_CHECK(!model_.layers.empty(), "DecodeStep: no layers added");
      for (size_t i = 0; i < set_.size(); ++i) {
        // a layer of experts has only the attention's projections
        const int want = model_.layers[i].experts.n_experts > 0 ? (1 << PROJ_GATE) - 1 : (1 << PROJ_COUNT) - 1;
        TORCH_CHECK((set_[i] & want) == want, "DecodeStep: layer ", i, " is missing a projection");
      }
    }
    if (want_logits) {
      TORCH_CHECK(model_.head_f32 != nullptr || model_.head_i8 != nullptr, "DecodeStep: no head set");
    }
    for (const Held& h : held_) {
      TORCH_CHECK(h.t.data_ptr() == h.data && h.t.sizes() == at::IntArrayRef(h.shape) && h.t.is_contiguous(),
                  "DecodeStep: a tensor it holds was resized or replaced in place; build the step again");
    }
    if (through_layers) check_pages(B, positions, slots);
    const Tensor ids = tokens.contiguous();
    const int64_t* tp = ids.data_ptr<int64_t>();
    Tensor start;
    if (hidden.has_value()) {
      TORCH_CHECK(hidden->device().is_cpu() && hidden->scalar_type() == at::kFloat && hidden->dim() == 2 &&
                      hidden->size(0) == B && hidden->size(1) == model_.dim,
                  "DecodeStep: hidden must be a CPU float32 tensor of shape (", B, ", ", model_.dim, "), got ",
                  hidden->sizes());
      start = plain_contiguous(*hidden);
    } else {
      for (int64_t b = 0; b < B; ++b) {
        TORCH_CHECK(tp[b] >= 0 && tp[b] < model_.vocab, "DecodeStep: token ", tp[b],
                    " is outside the vocabulary (", model_.vocab, ")");
      }
    }
    init_lut();
    const Kernels& kern = active();
    const int threads = at::in_parallel_region() ? 1 : std::max(1, at::get_num_threads());
    const int64_t per_thread = step_scratch_floats(model_);
    const size_t need = size_t(threads * per_thread + step_shared_floats(model_)) + 16;
    if (scratch_.size() < need) scratch_.assign(need, 0.0f);
    float* base = scratch_.data() + (16 - (reinterpret_cast<uintptr_t>(scratch_.data()) / sizeof(float)) % 16) % 16;
    Tensor out = at::empty({B, want_logits ? model_.vocab : model_.dim}, at::TensorOptions().dtype(at::kFloat));
    run_decode_step(model_, kern, tp, start.defined() ? start.data_ptr<float>() : nullptr, B, positions.data(),
                    slots.data(), through_layers, want_logits ? out.data_ptr<float>() : nullptr,
                    want_logits ? nullptr : out.data_ptr<float>(), base, base + threads * per_thread, threads);
    return out;
  }

  // A read-only input: any CPU tensor of the dtype and shape, kept as a plain
  // contiguous tensor (a copy only when it is not one already).
  Tensor hold_input(const Tensor& t, const std::vector<int64_t>& shape, at::ScalarType dtype,
                           const std::string& what) {
    TORCH_CHECK(t.device().is_cpu() && t.scalar_type() == dtype, "DecodeStep: ", what, " must be a CPU ",
                c10::toString(dtype), " tensor");
    TORCH_CHECK(t.sizes().vec() == shape, "DecodeStep: ", what, " has shape ", t.sizes(), ", expected ",
                at::IntArrayRef(shape));
    const Tensor c = plain_contiguous(t);
    held_.push_back({c, shape, c.data_ptr()});
    return held_.back().t;
  }

  // Every page the rows read or write is a page of the pools (the table's entries are the caller's, written
  // between calls), and no two rows write one cache entry (they would race, and neither would get its bits
  // alone).
  void check_pages(int64_t B, const std::vector<int64_t>& positions, const std::vector<int64_t>& slots) const {
    TORCH_CHECK(model_.page_table != nullptr, "DecodeStep: no page table set");
    std::vector<int64_t> written(static_cast<size_t>(B));
    for (int64_t b = 0; b < B; ++b) {
      const int64_t s = slots[size_t(b)], p = positions[size_t(b)];
      TORCH_CHECK(s >= 0 && s < model_.slots && p >= 0 && p < model_.max_seq, "DecodeStep: row ", b,
                  " is position ", p, " of slot ", s, ", outside the cache");
      const int64_t* row = model_.page_table + s * model_.slot_pages;
      for (int64_t j = 0; j <= p / model_.page_size; ++j) {
        TORCH_CHECK(row[j] >= 0 && row[j] < model_.pages, "DecodeStep: slot ", s, " has page ", row[j],
                    " for positions from ", j * model_.page_size, "; the caches hold pages 0..", model_.pages - 1);
      }
      written[size_t(b)] = row[p / model_.page_size] * model_.page_size + p % model_.page_size;
      for (int64_t a = 0; a < b; ++a) {
        TORCH_CHECK(written[size_t(a)] != written[size_t(b)], "DecodeStep: rows ", a, " and ", b,
                    " write one cache entry (page ", row[p / model_.page_size], ")");
      }
    }
  }

  // A cache the step writes: it must be the caller's own contiguous buffer.
  void* hold_cache(const Tensor& t, const char* what) {
    // the first cache given sets the pages, their size and the type
    const bool first = model_.pages == 0;
    const bool shaped = t.dim() == 4 && t.size(0) >= 1 && t.size(2) >= 1;
    const int64_t pages = first ? (shaped ? t.size(0) : 1) : model_.pages;
    const int64_t page_size = first ? (shaped ? t.size(2) : model_.max_seq) : model_.page_size;
    const at::ScalarType type = first ? t.scalar_type() : (model_.cache_bf16 ? at::kBFloat16 : at::kFloat);
    const std::vector<int64_t> shape = {pages, model_.n_kv_heads, page_size, model_.head_dim};
    TORCH_CHECK(t.device().is_cpu() && (type == at::kFloat || type == at::kBFloat16) && t.scalar_type() == type &&
                    t.sizes().vec() == shape && t.is_contiguous() && !t.is_neg() && !t.is_conj(),
                "DecodeStep: ", what, " must be a contiguous CPU float32 or bfloat16 tensor of shape ",
                at::IntArrayRef(shape), (first ? "" : " like the first layer's"), ", got ", t.sizes(), " ",
                c10::toString(t.scalar_type()));
    if (first) {
      model_.pages = pages;
      model_.page_size = page_size;
      model_.cache_bf16 = type == at::kBFloat16;
      if (page_size >= model_.max_seq) {   // slot s is page s, until a page table is given
        own_table_.resize(size_t(pages));
        for (int64_t s = 0; s < pages; ++s) own_table_[size_t(s)] = s;
        model_.slots = pages;
        model_.slot_pages = 1;
        model_.page_table = own_table_.data();
      }
    }
    held_.push_back({t, shape, t.data_ptr()});
    return t.data_ptr();
  }

  using Tensors = std::vector<Tensor>;

  // A layer's experts from one or more fused blocks (set_experts, set_expert_groups), every tensor checked and
  // held before the layer takes them.
  void experts_from(int64_t layer, const Tensor& router, const Tensors& ids, const Tensors& w13_packed,
                    const Tensors& w13_su, const Tensors& w13_sv, const Tensors& w13_wscale, const Tensors& w2_packed,
                    const Tensors& w2_su, const Tensors& w2_sv, const Tensors& w2_wscale, const Tensors& meta_n13,
                    const Tensors& meta_m13, const Tensors& meta_n2, const Tensors& meta_m2, int64_t top_k) {
    TORCH_CHECK(layer >= 0 && layer < int64_t(model_.layers.size()), "DecodeStep: no layer ", layer, " (",
                model_.layers.size(), " added)");
    TORCH_CHECK(router.dim() == 2 && router.size(0) >= 1 && router.size(0) <= kStepMaxExperts,
                "DecodeStep: the router must be (experts, dim) with 1 to ", kStepMaxExperts, " experts, got ",
                router.sizes());
    const int64_t E = router.size(0);
    TORCH_CHECK(top_k >= 1 && top_k <= std::min(E, kStepMaxTopK), "DecodeStep: a row goes to 1 to ",
                std::min(E, kStepMaxTopK), " experts, got ", top_k);
    const size_t G = ids.size();
    for (const Tensors* list : {&w13_packed, &w13_su, &w13_sv, &w13_wscale, &w2_packed, &w2_su, &w2_sv, &w2_wscale,
                                &meta_n13, &meta_m13, &meta_n2, &meta_m2}) {
      TORCH_CHECK(G >= 1 && list->size() == G, "DecodeStep: the experts' blocks need one entry a block in every "
                  "list, got ", G, " lists of ids and a list of ", list->size());
    }
    StepExperts X;
    X.router = hold_input(router, {E, model_.dim}, at::kFloat, "router").data_ptr<float>();
    X.n_experts = E;
    X.top_k = top_k;
    X.w13.resize(size_t(E));
    X.w2.resize(size_t(E));
    std::vector<char> seen(size_t(E), 0);
    for (size_t g = 0; g < G; ++g) {
      TORCH_CHECK(ids[g].dim() == 1 && ids[g].size(0) >= 1 && !ids[g].is_floating_point(),
                  "DecodeStep: block ", g, "'s expert ids must be a non-empty vector of integers, got ",
                  ids[g].sizes());
      const Tensor id = ids[g].to(at::kLong).contiguous();
      const int64_t n = id.size(0);
      const int64_t* ip = id.data_ptr<int64_t>();
      for (int64_t j = 0; j < n; ++j) {
        TORCH_CHECK(ip[j] >= 0 && ip[j] < E && !seen[size_t(ip[j])], "DecodeStep: block ", g, "'s expert ids must "
                    "be in 0..", E - 1, " and held by no other block, got ", ip[j]);
        seen[size_t(ip[j])] = 1;
      }
      expert_kind(&X.w13, ip, n, 2 * model_.ffn_dim, model_.dim, w13_packed[g], w13_su[g], w13_sv[g], w13_wscale[g],
                  meta_n13[g], meta_m13[g], "w13");
      expert_kind(&X.w2, ip, n, model_.dim, model_.ffn_dim, w2_packed[g], w2_su[g], w2_sv[g], w2_wscale[g],
                  meta_n2[g], meta_m2[g], "w2");
    }
    TORCH_CHECK(std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; }),
                "DecodeStep: the experts' blocks must hold all ", E, " experts the router scores");
    // a row's gate/up input is transformed once for all its experts
    const QuantLayer& first = X.w13[0];
    for (const QuantLayer& w : X.w13) {
      TORCH_CHECK(std::memcmp(w.sv, first.sv, sizeof(float) * size_t(first.k)) == 0 && w.blocks_n == first.blocks_n &&
                      std::memcmp(w.meta_n, first.meta_n, sizeof(int32_t) * 4 * size_t(first.blocks_n)) == 0,
                  "DecodeStep: the experts' blocks must share the gate/up input signs and block tables");
    }
    model_.layers[layer].experts = X;
    model_.max_experts = std::max(model_.max_experts, E);
    model_.max_top_k = std::max(model_.max_top_k, top_k);
  }

  // One kind of a block's n experts (m x k each), its tensors checked and held: the layer of the block's expert j
  // into (*layers)[ids[j]].
  void expert_kind(std::vector<QuantLayer>* layers, const int64_t* ids, int64_t n, int64_t m, int64_t k,
                   const Tensor& packed, const Tensor& su_t, const Tensor& sv, const Tensor& wscale_t,
                   const Tensor& meta_n, const Tensor& meta_m, const std::string& kind) {
    TORCH_CHECK(shape_supported(m, k), "DecodeStep: the experts' ", kind, " is ", m, " x ", k,
                "; the kernels need m % 32 == 0 and k % 64 == 0");
    TORCH_CHECK(packed.dim() == 3 && packed.size(0) == n && packed.size(2) % 16 == 0 &&
                    bits_supported(packed.size(2) / 16, 2),
                "DecodeStep: the experts' ", kind, " words must be (", n, ", tiles, 16*R) with R in 2..4, got ",
                packed.sizes());
    QuantLayer w;
    w.m = m;
    w.k = k;
    w.R = int(packed.size(2) / 16);
    const Tensor p = hold_input(packed, {n, (m / 16) * (k / 16), 16 * int64_t(w.R)}, at::kShort, kind + " words");
    const int64_t words = (m / 16) * (k / 16) * 16 * w.R;
    const float* su = hold_input(su_t, {n, m}, at::kFloat, kind + " su").data_ptr<float>();
    w.sv = hold_input(sv, {k}, at::kFloat, kind + " sv").data_ptr<float>();
    const Tensor ws = hold_input(wscale_t, {n}, at::kFloat, kind + " wscale");
    const float* wp = ws.data_ptr<float>();
    for (int64_t j = 0; j < n; ++j) {
      TORCH_CHECK(std::isfinite(wp[j]), "DecodeStep: expert ", ids[j], "'s ", kind, " scale is not finite");
    }
    check_meta_table(meta_n, k, "blocks_n_meta");
    check_meta_table(meta_m, m, "blocks_m_meta");
    const Tensor mn = hold_input(meta_n, meta_n.sizes().vec(), at::kInt, kind + " blocks_n_meta");
    const Tensor mm = hold_input(meta_m, meta_m.sizes().vec(), at::kInt, kind + " blocks_m_meta");
    w.meta_n = mn.data_ptr<int32_t>();
    w.blocks_n = mn.size(0);
    w.meta_m = mm.data_ptr<int32_t>();
    w.blocks_m = mm.size(0);
    const uint16_t* base = reinterpret_cast<const uint16_t*>(p.data_ptr<int16_t>());
    for (int64_t j = 0; j < n; ++j) {
      QuantLayer& e = (*layers)[size_t(ids[j])];
      e = w;
      e.packed = base + j * words;
      e.su = su + j * m;
      e.wscale = wp[j];
    }
  }

  static int bits_of(const Tensor& packed, int lo, const std::string& what) {
    TORCH_CHECK(packed.dim() == 2 && packed.size(1) % 16 == 0 && bits_supported(packed.size(1) / 16, lo),
                "DecodeStep: ", what, " must be (tiles, 16*R) with R in ", lo, "..4, got ", packed.sizes());
    return int(packed.size(1) / 16);
  }

  const uint16_t* words_of(const Tensor& packed, int64_t m, int64_t k, int R, const std::string& what) {
    const Tensor t = hold_input(packed, {(m / 16) * (k / 16), 16 * R}, at::kShort, what);
    return reinterpret_cast<const uint16_t*>(t.data_ptr<int16_t>());
  }

  StepModel model_;
  std::vector<int> set_;  // per layer: the projections given, one bit each
  std::vector<Held> held_;
  std::vector<float> scratch_;
  std::vector<int64_t> own_table_;  // a contiguous cache's page table, until one is given
  std::mutex mutex_;
};

}  // namespace
}  // namespace zeb_cpu

TORCH_LIBRARY_FRAGMENT(zeb_trellis, m) {
  m.class_<zeb_cpu::DecodeStep>("DecodeStep")
      .def(torch::init<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, double, at::Tensor, at::Tensor,
                       at::Tensor, at::Tensor>())
      .def("add_layer", &zeb_cpu::DecodeStep::add_layer, "",
           {torch::arg("attn_norm"), torch::arg("ffn_norm"), torch::arg("k_cache"), torch::arg("v_cache"),
            torch::arg("rope") = true})
      .def("set_projection", &zeb_cpu::DecodeStep::set_projection)
      .def("set_experts", &zeb_cpu::DecodeStep::set_experts)
      .def("set_expert_groups", &zeb_cpu::DecodeStep::set_expert_groups)
      .def("set_scales", &zeb_cpu::DecodeStep::set_scales)
      .def("set_head", &zeb_cpu::DecodeStep::set_head)
      .def("set_page_table", &zeb_cpu::DecodeStep::set_page_table)
      .def("forward", &zeb_cpu::DecodeStep::forward)
      .def("forward_hidden", &zeb_cpu::DecodeStep::forward_hidden)
      .def("forward_rows_hidden", &zeb_cpu::DecodeStep::forward_rows_hidden);
}
