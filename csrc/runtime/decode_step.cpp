// The decode step in one parallel region.
//
// The threads split the rows for the small work between products (norms,
// the transforms around each product, rotary embeddings, the gate, the
// residual stream), the products' outputs by row blocks and the attention by
// (row, head); barriers order them.  A step of one row on several threads
// would leave all but one thread waiting through the small work: there every
// thread does the row's small work itself, in its own copies of what it
// writes (the same operations on the same values, so the same bits), and the
// barriers that only ordered the small work before a product fall away.
#include "runtime/decode_step.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/int8_linear.h"

namespace zeb_cpu {
namespace {

int64_t round16(int64_t n) { return (n + 15) & ~int64_t(15); }

// What only one thread's rows touch, indexed by the row like the shared buffers, and the attention's scratch;
// then the thread's own copies (of one row) of the small work's results, for a one-row step whose small work
// every thread repeats (row_work).
struct ThreadBuffers {
  float *k, *v, *g, *u, *tmp, *scratch;
  float *x, *h, *in_q, *in_k, *in_v, *q, *in_o, *in_g, *in_u, *in_d, *hq, *hq_scale;
  float *router_scores, *route_expert, *route_weight;
};

// What crosses threads: the products' inputs and outputs, the rotated queries
// the attention reads, the residual stream (each row written by its owner
// only) and the normalised rows the head reads.
struct SharedBuffers {
  float *x, *h, *in_q, *in_k, *in_v, *y_q, *y_k, *y_v, *q, *att, *in_o, *y_o, *in_g, *in_u, *y_g, *y_u, *in_d, *y_d;
  float *hq, *hq_scale;  // the int8 head's rounded activations (int16 pairs) and their scales
  // A layer of experts: each row's router scores, its experts (int32) and their weights; the (row, expert)
  // pairs' inputs and outputs of both products, in the order of the experts.
  float *router_scores, *route_expert, *route_weight, *x13, *y13, *x2, *y2;
};

// Lays out `count` arrays of the given sizes (rounded to 16 floats) from base;
// returns the floats used.
int64_t lay_out(float* base, float** const* arrays, const int64_t* sizes, int count) {
  int64_t used = 0;
  for (int i = 0; i < count; ++i) {
    if (base != nullptr) *arrays[i] = base + used;
    used += round16(sizes[i]);
  }
  return used;
}

int64_t thread_layout(const StepModel& M, float* base, ThreadBuffers* t) {
  const int64_t B = kStepMaxRows, kv = M.n_kv_heads * M.head_dim;
  ThreadBuffers dummy;
  ThreadBuffers& b = t != nullptr ? *t : dummy;
  const int64_t q = M.n_heads * M.head_dim;
  float** const arrays[] = {&b.k,    &b.v,    &b.g,    &b.u,    &b.tmp,  &b.scratch,       &b.x,
                            &b.h,    &b.in_q, &b.in_k, &b.in_v, &b.q,    &b.in_o,          &b.in_g,
                            &b.in_u, &b.in_d, &b.hq,   &b.hq_scale, &b.router_scores, &b.route_expert,
                            &b.route_weight};
  const int64_t sizes[] = {B * kv,        B * kv,    B * M.ffn_dim,
                           B * M.ffn_dim, B * M.dim, attend_scratch_floats(M.n_heads / M.n_kv_heads, M.max_seq,
                                                                           M.head_dim),
                           M.dim, M.dim, M.dim, M.dim, M.dim, q, q, M.dim, M.dim, M.ffn_dim, (M.dim + 1) / 2, 1,
                           M.max_experts, M.max_top_k, M.max_top_k};
  return lay_out(base, arrays, sizes, 21);
}

int64_t shared_layout(const StepModel& M, float* base, SharedBuffers* s) {
  const int64_t B = kStepMaxRows, q = M.n_heads * M.head_dim, kv = M.n_kv_heads * M.head_dim;
  const int64_t D = B * M.dim, F = B * M.ffn_dim;
  SharedBuffers dummy;
  SharedBuffers& b = s != nullptr ? *s : dummy;
  const int64_t pairs = B * M.max_top_k;
  float** const arrays[] = {&b.x,    &b.h,   &b.in_q, &b.in_k, &b.in_v, &b.y_q, &b.y_k, &b.y_v, &b.q,  &b.att,
                            &b.in_o, &b.y_o, &b.in_g, &b.in_u, &b.y_g,  &b.y_u, &b.in_d, &b.y_d, &b.hq, &b.hq_scale,
                            &b.router_scores, &b.route_expert, &b.route_weight, &b.x13, &b.y13, &b.x2, &b.y2};
  const int64_t sizes[] = {D, D, D, D, D, B * q, B * kv, B * kv, B * q, B * q,
                           B * q, D, D, D, F, F, F, D, (D + 1) / 2, B,
                           B * M.max_experts, pairs, pairs, pairs * M.dim, pairs * 2 * M.ffn_dim,
                           pairs * M.ffn_dim, pairs * M.dim};
  return lay_out(base, arrays, sizes, 27);
}

// Rows [b0, b1) of a thread's share of the small work.
struct Rows {
  int64_t b0, b1;
};

// Whether every thread repeats the small work of the step's only row (see the top of the file).
bool repeats_row_work(int64_t B, int T) { return B == 1 && T > 1; }

// The buffers the small work writes and reads back: the shared ones, or, where every thread repeats the
// row's small work, the thread's own copies.
SharedBuffers row_work(const SharedBuffers& s, const ThreadBuffers& t, bool repeat) {
  SharedBuffers w = s;
  if (repeat) {
    w.x = t.x, w.h = t.h, w.in_q = t.in_q, w.in_k = t.in_k, w.in_v = t.in_v, w.q = t.q, w.in_o = t.in_o;
    w.in_g = t.in_g, w.in_u = t.in_u, w.in_d = t.in_d, w.hq = t.hq, w.hq_scale = t.hq_scale;
    w.router_scores = t.router_scores, w.route_expert = t.route_expert, w.route_weight = t.route_weight;
  }
  return w;
}

// out = x / rms(x) * w, row by row, as the Python decoder's RMSNorm computes it.
void rms_norm(const float* x, const float* w, float* out, Rows r, int64_t n, float eps) {
  for (int64_t b = r.b0; b < r.b1; ++b) {
    const float* xb = x + b * n;
    float ss = 0.0f;
    for (int64_t i = 0; i < n; ++i) ss += xb[i] * xb[i];
    const float inv = 1.0f / std::sqrt(ss / float(n) + eps);
    for (int64_t i = 0; i < n; ++i) out[b * n + i] = xb[i] * inv * w[i];
  }
}

// out = H_n(sv * x): a projection's input, as the fused layer prepares it.
void input_transform(const StepProjection& p, const float* x, float* out, Rows r) {
  layer_input(p.layer, x, out, r.b0, r.b1);
}

// out = su * H_m(y) + bias: the rest of the fused layer (and the bias after it).
void output_transform(const StepProjection& p, const float* y, float* out, Rows r) {
  if (r.b1 <= r.b0) return;
  const int64_t m = p.layer.m;
  std::memcpy(out + r.b0 * m, y + r.b0 * m, sizeof(float) * size_t((r.b1 - r.b0) * m));
  layer_output(p.layer, out, r.b0, r.b1);
  if (p.bias != nullptr) {
    for (int64_t b = r.b0; b < r.b1; ++b) {
      for (int64_t i = 0; i < m; ++i) out[b * m + i] += p.bias[i];
    }
  }
}

// Rotary embedding of every head of the rows (row b at position positions[b]):
// v * cos + rotate_half(v) * sin, rotate_half(v) = (-second half, first half).
void rotate(const StepModel& M, float* v, int64_t heads, Rows r, const int64_t* positions) {
  const int64_t d = M.head_dim, half = d / 2;
  for (int64_t b = r.b0; b < r.b1; ++b) {
    const float* c = M.rope_cos + positions[b] * d;
    const float* s = M.rope_sin + positions[b] * d;
    for (int64_t hh = 0; hh < heads; ++hh) {
      float* x = v + (b * heads + hh) * d;
      for (int64_t i = 0; i < half; ++i) {
        const float a = x[i], z = x[i + half];
        x[i] = a * c[i] + (-z) * s[i];
        x[i + half] = z * c[i + half] + a * s[i + half];
      }
    }
  }
}

// bf16 <-> fp32 as torch converts them: widening is exact; narrowing rounds to nearest, ties to even, and
// keeps NaN a (quiet) NaN.
inline float bf16_to_float(uint16_t h) {
  const uint32_t u = uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

inline uint16_t float_to_bf16(float f) {
  if (std::isnan(f)) return 0x7FC0;
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Where position p of slot s, key/value head g, starts in a layer's cache (in elements).
int64_t cache_at(const StepModel& M, int64_t s, int64_t p, int64_t g) {
  const int64_t page = M.page_table[s * M.slot_pages + p / M.page_size];
  return ((page * M.n_kv_heads + g) * M.page_size + p % M.page_size) * M.head_dim;
}

// d values into the cache at element `at`, in the cache's type.
void store_kv(const StepModel& M, void* cache, int64_t at, const float* x) {
  const int64_t d = M.head_dim;
  if (M.cache_bf16) {
    uint16_t* out = static_cast<uint16_t*>(cache) + at;
    for (int64_t i = 0; i < d; ++i) out[i] = float_to_bf16(x[i]);
  } else {
    std::memcpy(static_cast<float*>(cache) + at, x, sizeof(float) * size_t(d));
  }
}

// x += y * scale (the residual stream and a half-block's output), row by row.
void add_rows(float* x, const float* y, Rows r, int64_t n, float scale) {
  if (scale == 1.0f) {
    for (int64_t i = r.b0 * n; i < r.b1 * n; ++i) x[i] += y[i];
  } else {
    for (int64_t i = r.b0 * n; i < r.b1 * n; ++i) x[i] += y[i] * scale;
  }
}

// g = silu(g) * u over n values: the gated MLP's and each expert's activation.
void silu_times(float* g, const float* u, int64_t n) {
  for (int64_t i = 0; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

// One product of a step: B rows of x through a quantised layer into y.
struct Job {
  QuantLayer layer;
  const float* x;
  float* y;
  int64_t B;
};

// The row blocks of the jobs' matrices split evenly over the threads, in
// contiguous runs.
void run_products(const Kernels& kern, const Job* jobs, int count, int tid, int T) {
  int64_t total = 0;
  for (int j = 0; j < count; ++j) total += jobs[j].layer.m / 32;
  const int64_t lo = total * tid / T, hi = total * (tid + 1) / T;
  int64_t base = 0;
  for (int j = 0; j < count; ++j) {
    const int64_t blocks = jobs[j].layer.m / 32;
    const int64_t b0 = std::max(lo - base, int64_t(0)), b1 = std::min(hi - base, blocks);
    // Never the wide product: a job holds at most as many rows as the matrix-matrix kernel.
    if (b0 < b1) {
      layer_product(kern, jobs[j].layer, product_path(jobs[j].B, kStepMaxRows), jobs[j].x, jobs[j].y, jobs[j].B,
                    b0, b1);
    }
    base += blocks;
  }
}

// The (row, expert) pairs of a step by expert: pair a sends row row[a] to expert expert[a], the pairs in
// increasing order of experts and, for one expert, of rows; pair_of[b * top_k + j] is the pair of row b's
// j-th choice.  Every thread works it out alike from the routes.
struct Routing {
  int64_t count = 0;
  int32_t expert[kStepMaxRows * kStepMaxTopK], row[kStepMaxRows * kStepMaxTopK];
  int32_t pair_of[kStepMaxRows * kStepMaxTopK];
};

void group_by_expert(const float* route_expert, int64_t B, int64_t top_k, Routing* g) {
  const int32_t* ids = reinterpret_cast<const int32_t*>(route_expert);
  g->count = B * top_k;
  int32_t order[kStepMaxRows * kStepMaxTopK];
  for (int64_t a = 0; a < g->count; ++a) order[a] = int32_t(a);
  // insertion sort by (expert, row): at most 128 pairs, and stable for one expert's rows
  for (int64_t a = 1; a < g->count; ++a) {
    const int32_t v = order[a];
    int64_t i = a;
    while (i > 0 && ids[order[i - 1]] > ids[v]) {
      order[i] = order[i - 1];
      --i;
    }
    order[i] = v;
  }
  for (int64_t a = 0; a < g->count; ++a) {
    g->expert[a] = ids[order[a]];
    g->row[a] = int32_t(order[a] / top_k);
    g->pair_of[order[a]] = int32_t(a);
  }
}

// One product job per expert with rows, over the pairs' inputs x (row stride k, or the one row every pair reads
// when `one_row`) into y (row stride m), with the experts' layers of one kind.
int expert_jobs(const Routing& g, const std::vector<QuantLayer>& layers, const float* x, bool one_row, float* y,
                Job* jobs) {
  int count = 0;
  for (int64_t a = 0; a < g.count;) {
    int64_t end = a;
    while (end < g.count && g.expert[end] == g.expert[a]) ++end;
    const QuantLayer& w = layers[size_t(g.expert[a])];
    jobs[count++] = {w, one_row ? x : x + a * w.k, y + a * w.m, end - a};
    a = end;
  }
  return count;
}

// Each row's top_k experts by the router's scores (ties to the lower index) and their weights, the softmax
// of the chosen scores alone.
void route_rows(const StepExperts& X, const Kernels& kern, const float* h, int64_t dim, Rows r, float* scores,
                float* route_expert, float* route_weight) {
  const int64_t E = X.n_experts, K = X.top_k;
  int32_t* ids = reinterpret_cast<int32_t*>(route_expert);
  for (int64_t b = r.b0; b < r.b1; ++b) {
    float* sc = scores + b * E;
    kern.rows_f32(X.router, h + b * dim, sc, 1, dim, E, 0, E);
    bool taken[kStepMaxExperts] = {};
    float top[kStepMaxTopK];
    for (int64_t j = 0; j < K; ++j) {
      int64_t best = -1;
      for (int64_t e = 0; e < E; ++e) {
        if (!taken[e] && (best < 0 || sc[e] > sc[best])) best = e;
      }
      taken[best] = true;
      ids[b * K + j] = int32_t(best);
      top[j] = sc[best];
    }
    const float highest = top[0];
    float total = 0.0f;
    for (int64_t j = 0; j < K; ++j) {
      top[j] = std::exp(top[j] - highest);
      total += top[j];
    }
    for (int64_t j = 0; j < K; ++j) route_weight[b * K + j] = top[j] / total;
  }
}

// The experts' half of a layer on the normalised rows s.h, its output (weighted over each row's experts, in
// the order of their choice) into out.
void run_experts(const StepModel& M, const StepExperts& X, const Kernels& kern, int64_t B, Rows r,
                 const SharedBuffers& s, bool repeat, float* out, int tid, int T) {
  const int64_t K = X.top_k, dim = M.dim, F = M.ffn_dim;
  route_rows(X, kern, s.h, dim, r, s.router_scores, s.route_expert, s.route_weight);
  // every expert reads a row through the same input signs and blocks: transformed once a row
  layer_input(X.w13[0], s.h, s.in_g, r.b0, r.b1);
  if (!repeat) {
#pragma omp barrier
  }
  Routing g;
  group_by_expert(s.route_expert, B, K, &g);
  const int64_t a0 = g.count * tid / T, a1 = g.count * (tid + 1) / T;
  // each pair's row, in the order of the experts (a single row: every pair reads it where it is)
  if (!repeat) {
    for (int64_t a = a0; a < a1; ++a) {
      std::memcpy(s.x13 + a * dim, s.in_g + g.row[a] * dim, sizeof(float) * size_t(dim));
    }
#pragma omp barrier
  }
  Job jobs[kStepMaxRows * kStepMaxTopK];
  int count = repeat ? expert_jobs(g, X.w13, s.in_g, true, s.y13, jobs)
                     : expert_jobs(g, X.w13, s.x13, false, s.y13, jobs);
  run_products(kern, jobs, count, tid, T);
#pragma omp barrier
  for (int64_t a = a0; a < a1; ++a) {
    float* y = s.y13 + a * 2 * F;
    layer_output(X.w13[size_t(g.expert[a])], y, 0, 1);
    silu_times(y, y + F, F);   // gate first, then up
    layer_input(X.w2[size_t(g.expert[a])], y, s.x2 + a * F, 0, 1);
  }
#pragma omp barrier
  count = expert_jobs(g, X.w2, s.x2, false, s.y2, jobs);
  run_products(kern, jobs, count, tid, T);
#pragma omp barrier
  for (int64_t a = a0; a < a1; ++a) {
    layer_output(X.w2[size_t(g.expert[a])], s.y2 + a * dim, 0, 1);
  }
#pragma omp barrier
  for (int64_t b = r.b0; b < r.b1; ++b) {
    float* o = out + b * dim;
    for (int64_t i = 0; i < dim; ++i) o[i] = 0.0f;
    for (int64_t j = 0; j < K; ++j) {
      const float w = s.route_weight[b * K + j];
      const float* y = s.y2 + g.pair_of[b * K + j] * dim;
      for (int64_t i = 0; i < dim; ++i) o[i] += w * y[i];
    }
  }
}

void run_layer(const StepModel& M, const StepLayer& L, const Kernels& kern, int64_t B, Rows r,
               const int64_t* positions, const int64_t* slots, const ThreadBuffers& t, const SharedBuffers& s,
               bool repeat, int tid, int T) {
  const StepProjection* P = L.proj;
  const int64_t H = M.n_heads, KV = M.n_kv_heads, d = M.head_dim;

  // Attention: the inputs of q, k and v, their products.
  rms_norm(s.x, L.attn_norm, s.h, r, M.dim, M.eps);
  input_transform(P[PROJ_Q], s.h, s.in_q, r);
  input_transform(P[PROJ_K], s.h, s.in_k, r);
  input_transform(P[PROJ_V], s.h, s.in_v, r);
  if (!repeat) {
#pragma omp barrier
  }
  const Job qkv[] = {{P[PROJ_Q].layer, s.in_q, s.y_q, B}, {P[PROJ_K].layer, s.in_k, s.y_k, B},
                     {P[PROJ_V].layer, s.in_v, s.y_v, B}};
  run_products(kern, qkv, 3, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_Q], s.y_q, s.q, r);
  output_transform(P[PROJ_K], s.y_k, t.k, r);
  output_transform(P[PROJ_V], s.y_v, t.v, r);
  if (L.rope) {
    rotate(M, s.q, H, r, positions);
    rotate(M, t.k, KV, r, positions);
  }
  // Each (row, head)'s key and value into the cache: by the row's owner before every thread may read them, or,
  // for the one row every thread repeats, by the thread that attends with that head, just before.
  const auto store_head = [&](int64_t i) {
    const int64_t b = i / KV, g = i % KV;
    const int64_t at = cache_at(M, slots[b], positions[b], g);
    store_kv(M, L.k_cache, at, t.k + i * d);
    store_kv(M, L.v_cache, at, t.v + i * d);
  };
  if (!repeat) {
    for (int64_t i = r.b0 * KV; i < r.b1 * KV; ++i) store_head(i);
#pragma omp barrier
  }

  // Row b attends to its slot's positions 0 .. positions[b]; query heads g * G .. g * G + G - 1 read key/value
  // head g, whose cached rows are read once for all of them.
  const float scale = M.attention_scale > 0.0f ? M.attention_scale : float(std::pow(double(d), -0.5));
  const int64_t G = H / KV;
  for (int64_t i = tid; i < B * KV; i += T) {
    if (repeat) store_head(i);
    const int64_t b = i / KV, g = i % KV;
    PagedHead head;
    head.K = L.k_cache;
    head.V = L.v_cache;
    head.bf16 = M.cache_bf16;
    head.pages = M.page_table + slots[b] * M.slot_pages;
    head.page_stride = KV * M.page_size * d;
    head.head_offset = g * M.page_size * d;
    head.page_size = M.page_size;
    kern.attend(s.q + (b * H + g * G) * d, G, head, positions[b] + 1, d, scale, t.scratch, s.att + (b * H + g * G) * d);
  }
#pragma omp barrier

  input_transform(P[PROJ_O], s.att, s.in_o, r);
  if (!repeat) {
#pragma omp barrier
  }
  const Job o[] = {{P[PROJ_O].layer, s.in_o, s.y_o, B}};
  run_products(kern, o, 1, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_O], s.y_o, t.tmp, r);
  add_rows(s.x, t.tmp, r, M.dim, M.residual_scale);

  rms_norm(s.x, L.ffn_norm, s.h, r, M.dim, M.eps);
  if (L.experts.n_experts > 0) {
    run_experts(M, L.experts, kern, B, r, s, repeat, t.tmp, tid, T);
    add_rows(s.x, t.tmp, r, M.dim, M.residual_scale);
    return;
  }
  // The gated MLP.
  input_transform(P[PROJ_GATE], s.h, s.in_g, r);
  input_transform(P[PROJ_UP], s.h, s.in_u, r);
  if (!repeat) {
#pragma omp barrier
  }
  const Job gate_up[] = {{P[PROJ_GATE].layer, s.in_g, s.y_g, B}, {P[PROJ_UP].layer, s.in_u, s.y_u, B}};
  run_products(kern, gate_up, 2, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_GATE], s.y_g, t.g, r);
  output_transform(P[PROJ_UP], s.y_u, t.u, r);
  silu_times(t.g + r.b0 * M.ffn_dim, t.u + r.b0 * M.ffn_dim, (r.b1 - r.b0) * M.ffn_dim);
  input_transform(P[PROJ_DOWN], t.g, s.in_d, r);
  if (!repeat) {
#pragma omp barrier
  }
  const Job down[] = {{P[PROJ_DOWN].layer, s.in_d, s.y_d, B}};
  run_products(kern, down, 1, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_DOWN], s.y_d, t.tmp, r);
  add_rows(s.x, t.tmp, r, M.dim, M.residual_scale);
}

}  // namespace

int64_t step_scratch_floats(const StepModel& model) { return thread_layout(model, nullptr, nullptr); }

int64_t step_shared_floats(const StepModel& model) { return shared_layout(model, nullptr, nullptr); }

void run_decode_step(const StepModel& M, const Kernels& kern, const int64_t* tokens, const float* hidden_in,
                     int64_t B, const int64_t* positions, const int64_t* slots, bool through_layers, float* logits,
                     float* hidden_out, float* scratch, float* shared, int threads) {
  SharedBuffers shared_buffers;
  shared_layout(M, shared, &shared_buffers);
  const int64_t per_thread = step_scratch_floats(M);
#pragma omp parallel num_threads(threads)
  {
    const int tid = omp_get_thread_num(), T = omp_get_num_threads();
    ThreadBuffers t;
    thread_layout(M, scratch + tid * per_thread, &t);
    const bool repeat = repeats_row_work(B, T);
    const SharedBuffers s = row_work(shared_buffers, t, repeat);
    const Rows r = repeat ? Rows{0, B} : Rows{B * tid / T, B * (tid + 1) / T};
    for (int64_t b = r.b0; b < r.b1; ++b) {
      float* x = s.x + b * M.dim;
      if (hidden_in != nullptr) {
        std::memcpy(x, hidden_in + b * M.dim, sizeof(float) * size_t(M.dim));
      } else if (M.embed_bf16 != nullptr) {
        const uint16_t* row = M.embed_bf16 + tokens[b] * M.dim;
        for (int64_t i = 0; i < M.dim; ++i) x[i] = bf16_to_float(row[i]);
      } else {
        std::memcpy(x, M.embed + tokens[b] * M.dim, sizeof(float) * size_t(M.dim));
      }
      if (hidden_in == nullptr && M.embedding_scale != 1.0f) {
        for (int64_t i = 0; i < M.dim; ++i) x[i] *= M.embedding_scale;
      }
    }
    if (through_layers) {
      for (const StepLayer& L : M.layers) run_layer(M, L, kern, B, r, positions, slots, t, s, repeat, tid, T);
    }
    if (logits == nullptr) {
      if (!repeat || tid == 0) {
        std::memcpy(hidden_out + r.b0 * M.dim, s.x + r.b0 * M.dim, sizeof(float) * size_t((r.b1 - r.b0) * M.dim));
      }
    } else {
      rms_norm(s.x, M.final_norm, s.h, r, M.dim, M.eps);
      int16_t* hq = reinterpret_cast<int16_t*>(s.hq);
      if (M.head_i8 != nullptr && r.b1 > r.b0) {
        round_head_activations(s.h + r.b0 * M.dim, r.b1 - r.b0, M.dim, hq + r.b0 * M.dim, s.hq_scale + r.b0);
      }
      if (!repeat) {
#pragma omp barrier
      }
      const int64_t v0 = M.vocab * tid / T, v1 = M.vocab * (tid + 1) / T;
      if (M.head_i8 != nullptr) {
        kern.rows_i8(M.head_i8, M.head_scale, hq, s.hq_scale, logits, B, M.dim, M.vocab, v0, v1);
      } else {
        kern.rows_f32(M.head_f32, s.h, logits, B, M.dim, M.vocab, v0, v1);
      }
      if (M.logit_scale != 1.0f) {
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t v = v0; v < v1; ++v) logits[b * M.vocab + v] /= M.logit_scale;
        }
      }
    }
  }
}

}  // namespace zeb_cpu
