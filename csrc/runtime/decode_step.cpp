// The decode step in one parallel region.
//
// The threads split the rows for the small work between products (norms,
// the transforms around each product, rotary embeddings, the gate, the
// residual stream), the products' outputs by row blocks and the attention by
// (row, head).  A thread with no row of its own (one row, two threads) only
// waits through the small work.  Ten barriers a layer order them.
#include "runtime/decode_step.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/int8_linear.h"

namespace zeb_cpu {
namespace {

int64_t round16(int64_t n) { return (n + 15) & ~int64_t(15); }

// What only one thread's rows touch, indexed by the row like the shared buffers, and the attention's scratch.
struct ThreadBuffers {
  float *k, *v, *g, *u, *tmp, *scratch;
};

// What crosses threads: the products' inputs and outputs, the rotated queries
// the attention reads, the residual stream (each row written by its owner
// only) and the normalised rows the head reads.
struct SharedBuffers {
  float *x, *h, *in_q, *in_k, *in_v, *y_q, *y_k, *y_v, *q, *att, *in_o, *y_o, *in_g, *in_u, *y_g, *y_u, *in_d, *y_d;
  float *hq, *hq_scale;  // the int8 head's rounded activations (int16 pairs) and their scales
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
  float** const arrays[] = {&b.k, &b.v, &b.g, &b.u, &b.tmp, &b.scratch};
  const int64_t sizes[] = {B * kv,        B * kv,    B * M.ffn_dim,
                           B * M.ffn_dim, B * M.dim, attend_scratch_floats(M.n_heads / M.n_kv_heads, M.max_seq,
                                                                           M.head_dim)};
  return lay_out(base, arrays, sizes, 6);
}

int64_t shared_layout(const StepModel& M, float* base, SharedBuffers* s) {
  const int64_t B = kStepMaxRows, q = M.n_heads * M.head_dim, kv = M.n_kv_heads * M.head_dim;
  const int64_t D = B * M.dim, F = B * M.ffn_dim;
  SharedBuffers dummy;
  SharedBuffers& b = s != nullptr ? *s : dummy;
  float** const arrays[] = {&b.x,    &b.h,   &b.in_q, &b.in_k, &b.in_v, &b.y_q, &b.y_k, &b.y_v, &b.q,  &b.att,
                            &b.in_o, &b.y_o, &b.in_g, &b.in_u, &b.y_g,  &b.y_u, &b.in_d, &b.y_d, &b.hq, &b.hq_scale};
  const int64_t sizes[] = {D, D, D, D, D, B * q, B * kv, B * kv, B * q, B * q,
                           B * q, D, D, D, F, F, F, D, (D + 1) / 2, B};
  return lay_out(base, arrays, sizes, 20);
}

// Rows [b0, b1) of a thread's share of the small work.
struct Rows {
  int64_t b0, b1;
};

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

void add_rows(float* x, const float* y, Rows r, int64_t n) {
  for (int64_t i = r.b0 * n; i < r.b1 * n; ++i) x[i] += y[i];
}

struct Job {
  const StepProjection* p;
  const float* x;
  float* y;
};

// The row blocks of the jobs' matrices (all of one input width) split evenly
// over the threads, in contiguous runs.
void run_products(const Kernels& kern, const Job* jobs, int count, int64_t B, int tid, int T) {
  // Never the wide product: a step holds at most as many rows as the matrix-matrix kernel.
  const ProductPath path = product_path(B, kStepMaxRows);
  int64_t total = 0;
  for (int j = 0; j < count; ++j) total += jobs[j].p->layer.m / 32;
  const int64_t lo = total * tid / T, hi = total * (tid + 1) / T;
  int64_t base = 0;
  for (int j = 0; j < count; ++j) {
    const int64_t blocks = jobs[j].p->layer.m / 32;
    const int64_t b0 = std::max(lo - base, int64_t(0)), b1 = std::min(hi - base, blocks);
    if (b0 < b1) layer_product(kern, jobs[j].p->layer, path, jobs[j].x, jobs[j].y, B, b0, b1);
    base += blocks;
  }
}

void run_layer(const StepModel& M, const StepLayer& L, const Kernels& kern, int64_t B, Rows r,
               const int64_t* positions, const int64_t* slots, const ThreadBuffers& t, const SharedBuffers& s,
               int tid, int T) {
  const StepProjection* P = L.proj;
  const int64_t H = M.n_heads, KV = M.n_kv_heads, d = M.head_dim;

  // Attention: the inputs of q, k and v, their products.
  rms_norm(s.x, L.attn_norm, s.h, r, M.dim, M.eps);
  input_transform(P[PROJ_Q], s.h, s.in_q, r);
  input_transform(P[PROJ_K], s.h, s.in_k, r);
  input_transform(P[PROJ_V], s.h, s.in_v, r);
#pragma omp barrier
  const Job qkv[] = {{&P[PROJ_Q], s.in_q, s.y_q}, {&P[PROJ_K], s.in_k, s.y_k}, {&P[PROJ_V], s.in_v, s.y_v}};
  run_products(kern, qkv, 3, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_Q], s.y_q, s.q, r);
  output_transform(P[PROJ_K], s.y_k, t.k, r);
  output_transform(P[PROJ_V], s.y_v, t.v, r);
  if (L.rope) {
    rotate(M, s.q, H, r, positions);
    rotate(M, t.k, KV, r, positions);
  }
  for (int64_t i = r.b0 * KV; i < r.b1 * KV; ++i) {
    const int64_t b = i / KV, g = i % KV;
    const int64_t at = cache_at(M, slots[b], positions[b], g);
    store_kv(M, L.k_cache, at, t.k + i * d);
    store_kv(M, L.v_cache, at, t.v + i * d);
  }
#pragma omp barrier

  // Row b attends to its slot's positions 0 .. positions[b]; query heads g * G .. g * G + G - 1 read key/value
  // head g, whose cached rows are read once for all of them.
  const float scale = float(std::pow(double(d), -0.5));
  const int64_t G = H / KV;
  for (int64_t i = tid; i < B * KV; i += T) {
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
#pragma omp barrier
  const Job o[] = {{&P[PROJ_O], s.in_o, s.y_o}};
  run_products(kern, o, 1, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_O], s.y_o, t.tmp, r);
  add_rows(s.x, t.tmp, r, M.dim);

  // The gated MLP.
  rms_norm(s.x, L.ffn_norm, s.h, r, M.dim, M.eps);
  input_transform(P[PROJ_GATE], s.h, s.in_g, r);
  input_transform(P[PROJ_UP], s.h, s.in_u, r);
#pragma omp barrier
  const Job gate_up[] = {{&P[PROJ_GATE], s.in_g, s.y_g}, {&P[PROJ_UP], s.in_u, s.y_u}};
  run_products(kern, gate_up, 2, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_GATE], s.y_g, t.g, r);
  output_transform(P[PROJ_UP], s.y_u, t.u, r);
  for (int64_t i = r.b0 * M.ffn_dim; i < r.b1 * M.ffn_dim; ++i) {
    const float g = t.g[i];
    t.g[i] = g / (1.0f + std::exp(-g)) * t.u[i];
  }
  input_transform(P[PROJ_DOWN], t.g, s.in_d, r);
#pragma omp barrier
  const Job down[] = {{&P[PROJ_DOWN], s.in_d, s.y_d}};
  run_products(kern, down, 1, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_DOWN], s.y_d, t.tmp, r);
  add_rows(s.x, t.tmp, r, M.dim);
}

}  // namespace

int64_t step_scratch_floats(const StepModel& model) { return thread_layout(model, nullptr, nullptr); }

int64_t step_shared_floats(const StepModel& model) { return shared_layout(model, nullptr, nullptr); }

void run_decode_step(const StepModel& M, const Kernels& kern, const int64_t* tokens, const float* hidden_in,
                     int64_t B, const int64_t* positions, const int64_t* slots, bool through_layers, float* logits,
                     float* hidden_out, float* scratch, float* shared, int threads) {
  SharedBuffers s;
  shared_layout(M, shared, &s);
  const int64_t per_thread = step_scratch_floats(M);
#pragma omp parallel num_threads(threads)
  {
    const int tid = omp_get_thread_num(), T = omp_get_num_threads();
    ThreadBuffers t;
    thread_layout(M, scratch + tid * per_thread, &t);
    const Rows r{B * tid / T, B * (tid + 1) / T};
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
    }
    if (through_layers) {
      for (const StepLayer& L : M.layers) run_layer(M, L, kern, B, r, positions, slots, t, s, tid, T);
    }
    if (logits == nullptr) {
      std::memcpy(hidden_out + r.b0 * M.dim, s.x + r.b0 * M.dim, sizeof(float) * size_t((r.b1 - r.b0) * M.dim));
    } else {
      rms_norm(s.x, M.final_norm, s.h, r, M.dim, M.eps);
      int16_t* hq = reinterpret_cast<int16_t*>(s.hq);
      if (M.head_i8 != nullptr && r.b1 > r.b0) {
        round_head_activations(s.h + r.b0 * M.dim, r.b1 - r.b0, M.dim, hq + r.b0 * M.dim, s.hq_scale + r.b0);
      }
#pragma omp barrier
      const int64_t v0 = M.vocab * tid / T, v1 = M.vocab * (tid + 1) / T;
      if (M.head_i8 != nullptr) {
        kern.rows_i8(M.head_i8, M.head_scale, hq, s.hq_scale, logits, B, M.dim, M.vocab, v0, v1);
      } else {
        kern.rows_f32(M.head_f32, s.h, logits, B, M.dim, M.vocab, v0, v1);
      }
    }
  }
}

}  // namespace zeb_cpu
