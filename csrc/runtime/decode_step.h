// The decode step of a Llama-family decoder whose projections are all
// trellis-quantised (and of GraniteMoE, whose layers route each row to a few
// quantised experts): B rows (the next token and up to seven drafted ones, at
// consecutive positions, or the next tokens of B sequences) through every
// layer and the output head in one call, in one parallel region.
//
// The model is plain structs of raw pointers into tensors that the caller
// owns and has checked (runtime/step_class.cpp); nothing here allocates or
// checks.  Each row's result has the bits it would have as the only row of a
// call: the products are the kernels' (whose rows of a batch equal the
// single-row product bit for bit), and every other loop treats rows alone.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/kernels.h"
#include "ops/layer.h"

namespace zeb_cpu {

// One projection: a quantised layer and the bias added after it (or null).
struct StepProjection {
  QuantLayer layer;
  const float* bias = nullptr;
};

enum StepProj { PROJ_Q, PROJ_K, PROJ_V, PROJ_O, PROJ_GATE, PROJ_UP, PROJ_DOWN, PROJ_COUNT };

// A mixture of experts in place of a layer's gated MLP: a dense router scores
// the n_experts experts for each row, the row goes to its top_k best,
// weighted by the softmax of their scores alone, and expert e's gate and up
// (stacked, gate first, 2 * ffn_dim outputs) and down projections are the
// e-th matrices of w13 and w2.  The experts of a kind share their input sign
// vector and block tables; each has its own output signs and scale.
struct StepExperts {
  const float* router = nullptr;  // (n_experts, dim)
  int64_t n_experts = 0, top_k = 0;
  // Each expert's two layers (its words, output signs and scale; the experts may differ in width). Every
  // expert's gate/up reads its rows through the same input signs and block tables.
  std::vector<QuantLayer> w13, w2;
};

// The most experts a layer has, and the most one row is routed to.
constexpr int64_t kStepMaxExperts = 1024;
constexpr int64_t kStepMaxTopK = 16;

struct StepLayer {
  const float* attn_norm = nullptr;
  const float* ffn_norm = nullptr;
  StepProjection proj[PROJ_COUNT];   // gate, up and down unused where the layer has experts
  StepExperts experts;               // n_experts == 0: the gated MLP
  void* k_cache = nullptr;  // (pages, n_kv_heads, page_size, head_dim), fp32 or bf16 (cache_bf16)
  void* v_cache = nullptr;
  bool rope = true;  // whether the layer rotates its queries and keys (SmolLM3 leaves some layers without)
};

struct StepModel {
  int64_t vocab = 0, dim = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, max_seq = 0;
  int64_t slots = 0;  // the caches' sequences (one for a single sequence and its drafts)
  // The caches are pools of `pages` pages of `page_size` positions; position p of slot s is at offset
  // p % page_size of page page_table[s * slot_pages + p / page_size], the same page in every layer.
  int64_t pages = 0, page_size = 0, slot_pages = 0;
  const int64_t* page_table = nullptr;  // (slots, slot_pages)
  bool cache_bf16 = false;              // keys and values stored as bf16 (read as fp32), else fp32
  float eps = 0.0f;
  // GraniteMoE's multipliers (1 and 0 elsewhere): the embeddings times embedding_scale, the attention's scores
  // times attention_scale (0: 1 / sqrt(head_dim)), each half-block's output times residual_scale before it is
  // added, the logits divided by logit_scale.
  float embedding_scale = 1.0f, attention_scale = 0.0f, residual_scale = 1.0f, logit_scale = 1.0f;
  int64_t max_experts = 0, max_top_k = 0;  // over the layers, for the scratch
  const float* embed = nullptr;       // (vocab, dim), or null when the embeddings are bf16
  const uint16_t* embed_bf16 = nullptr;
  const float* final_norm = nullptr;  // (dim,)
  const float* rope_cos = nullptr;    // (max_seq, head_dim): each half repeats the angles' cosines
  const float* rope_sin = nullptr;
  const float* head_f32 = nullptr;    // (vocab, dim), or null when the head is int8
  const int8_t* head_i8 = nullptr;    // (vocab, dim) with one scale per row
  const float* head_scale = nullptr;
  std::vector<StepLayer> layers;
};

constexpr int64_t kStepMaxRows = 8;

// Per-thread working memory of the step, sized by step_scratch_floats.
int64_t step_scratch_floats(const StepModel& model);
// Memory shared by the threads of one step.
int64_t step_shared_floats(const StepModel& model);

// One step of B rows (1 <= B <= kStepMaxRows): row b is the token at
// position positions[b] (below max_seq) of the sequence in cache slot
// slots[b] (below slots), and attends to that slot's positions 0 ..
// positions[b], whose pages the page table gives (every one below pages).  From hidden_in (B x dim), or when it is null from the
// embeddings of the tokens (every one below vocab); through every layer when
// through_layers, writing their keys and values into the caches; then either
// the final norm and the head into logits (B x vocab), or, when logits is
// null, the hidden state into hidden_out (B x dim).  A model split into
// stages runs each stage's layers from the hidden state of the one before,
// with the bits of one call through all of them.  `threads` threads each use
// their own stretch of scratch (threads * step_scratch_floats floats, 64-byte
// aligned) and share `shared` (step_shared_floats floats).
void run_decode_step(const StepModel& model, const Kernels& kern, const int64_t* tokens, const float* hidden_in,
                     int64_t B, const int64_t* positions, const int64_t* slots, bool through_layers, float* logits,
                     float* hidden_out, float* scratch, float* shared, int threads);

}  // namespace zeb_cpu
