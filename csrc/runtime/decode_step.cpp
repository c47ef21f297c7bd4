// The decode step in one parallel region.
//
// Every thread keeps its own copy of the residual stream and does the small
// work between products itself (norms, the transforms around each product,
// rotary embeddings, the gate): it costs a few microseconds a layer, less
// than the barriers it saves.  The threads share only the products' outputs,
// split by row blocks, and the attention, split by (row, head); six barriers
// a layer order them.
#include "runtime/decode_step.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/hadamard.h"
#include "ops/int8_linear.h"

namespace zeb_cpu {
namespace {

int64_t round16(int64_t n) { return (n + 15) & ~int64_t(15); }

struct ThreadBuffers {
  float *x, *h, *in_q, *in_k, *in_v, *q, *k, *v, *in_o, *in_g, *in_u, *g, *u, *in_d, *tmp, *scores;
  float *hq, *hq_scale;  // the int8 head's rounded activations (int16 pairs) and their scales
};

struct SharedBuffers {
  float *y_q, *y_k, *y_v, *att, *y_o, *y_g, *y_u, *y_d;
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
  const int64_t B = kStepMaxRows, q = M.n_heads * M.head_dim, kv = M.n_kv_heads * M.head_dim;
  ThreadBuffers dummy;
  ThreadBuffers& b = t != nullptr ? *t : dummy;
  float** const arrays[] = {&b.x,    &b.h,    &b.in_q, &b.in_k, &b.in_v, &b.q,   &b.k,      &b.v,  &b.in_o,
                            &b.in_g, &b.in_u, &b.g,    &b.u,    &b.in_d, &b.tmp, &b.scores, &b.hq, &b.hq_scale};
  const int64_t sizes[] = {B * M.dim,     B * M.dim,     B * M.dim,     B * M.dim, B * M.dim, B * q,
                           B * kv,        B * kv,        B * q,         B * M.dim, B * M.dim, B * M.ffn_dim,
                           B * M.ffn_dim, B * M.ffn_dim, B * M.dim,     M.max_seq, (B * M.dim + 1) / 2, B};
  return lay_out(base, arrays, sizes, 18);
}

int64_t shared_layout(const StepModel& M, float* base, SharedBuffers* s) {
  const int64_t B = kStepMaxRows, q = M.n_heads * M.head_dim, kv = M.n_kv_heads * M.head_dim;
  SharedBuffers dummy;
  SharedBuffers& b = s != nullptr ? *s : dummy;
  float** const arrays[] = {&b.y_q, &b.y_k, &b.y_v, &b.att, &b.y_o, &b.y_g, &b.y_u, &b.y_d};
  const int64_t sizes[] = {B * q, B * kv, B * kv, B * q, B * M.dim, B * M.ffn_dim, B * M.ffn_dim, B * M.dim};
  return lay_out(base, arrays, sizes, 8);
}

// out = x / rms(x) * w, row by row, as the Python decoder's RMSNorm computes it.
void rms_norm(const float* x, const float* w, float* out, int64_t B, int64_t n, float eps) {
  for (int64_t b = 0; b < B; ++b) {
    const float* xb = x + b * n;
    float ss = 0.0f;
    for (int64_t i = 0; i < n; ++i) ss += xb[i] * xb[i];
    const float r = 1.0f / std::sqrt(ss / float(n) + eps);
    for (int64_t i = 0; i < n; ++i) out[b * n + i] = xb[i] * r * w[i];
  }
}

// out = H_n(sv * x): a projection's input, as the fused layer prepares it.
void input_transform(const StepProjection& p, const float* x, float* out, int64_t B) {
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t i = 0; i < p.k; ++i) out[b * p.k + i] = x[b * p.k + i] * p.sv[i];
  }
  blockdiag_fht_rows(out, B, p.k, p.meta_n, p.blocks_n);
}

// out = su * H_m(y) + bias: the rest of the fused layer (and the bias after it).
void output_transform(const StepProjection& p, const float* y, float* out, int64_t B) {
  std::memcpy(out, y, sizeof(float) * size_t(B * p.m));
  blockdiag_fht_rows(out, B, p.m, p.meta_m, p.blocks_m);
  for (int64_t b = 0; b < B; ++b) {
    float* o = out + b * p.m;
    for (int64_t i = 0; i < p.m; ++i) o[i] *= p.su[i];
    if (p.bias != nullptr) {
      for (int64_t i = 0; i < p.m; ++i) o[i] += p.bias[i];
    }
  }
}

// Rotary embedding of every head of B rows (row b at position positions[b]):
// v * cos + rotate_half(v) * sin, rotate_half(v) = (-second half, first half).
void rotate(const StepModel& M, float* v, int64_t heads, int64_t B, const int64_t* positions) {
  const int64_t d = M.head_dim, half = d / 2;
  for (int64_t b = 0; b < B; ++b) {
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

void run_projection(const Kernels& kern, const StepProjection& p, const float* x, float* y, int64_t B, int64_t b0,
                    int64_t b1) {
  if (B == 1) {
    kern.matvec(p.packed, x, y, p.m, p.k, p.R, p.wscale, false, b0, b1);
    if (p.packed2 != nullptr) kern.matvec(p.packed2, x, y, p.m, p.k, p.R2, p.wscale2, true, b0, b1);
  } else {
    kern.matmul(p.packed, x, y, B, p.m, p.k, p.R, p.wscale, false, b0, b1);
    if (p.packed2 != nullptr) kern.matmul(p.packed2, x, y, B, p.m, p.k, p.R2, p.wscale2, true, b0, b1);
  }
}

struct Job {
  const StepProjection* p;
  const float* x;
  float* y;
};

// The row blocks of the jobs' matrices (all of one input width) split evenly
// over the threads, in contiguous runs.
void run_products(const Kernels& kern, const Job* jobs, int count, int64_t B, int tid, int T) {
  int64_t total = 0;
  for (int j = 0; j < count; ++j) total += jobs[j].p->m / 32;
  const int64_t lo = total * tid / T, hi = total * (tid + 1) / T;
  int64_t base = 0;
  for (int j = 0; j < count; ++j) {
    const int64_t blocks = jobs[j].p->m / 32;
    const int64_t b0 = std::max(lo - base, int64_t(0)), b1 = std::min(hi - base, blocks);
    if (b0 < b1) run_projection(kern, *jobs[j].p, jobs[j].x, jobs[j].y, B, b0, b1);
    base += blocks;
  }
}

void run_layer(const StepModel& M, const StepLayer& L, const Kernels& kern, int64_t B, const int64_t* positions,
               const int64_t* slots, const ThreadBuffers& t, const SharedBuffers& s, int tid, int T) {
  const StepProjection* P = L.proj;
  const int64_t H = M.n_heads, KV = M.n_kv_heads, d = M.head_dim, S = M.max_seq;
  const int64_t slot_floats = KV * S * d;

  // Attention: the inputs of q, k and v, their products.
  rms_norm(t.x, L.attn_norm, t.h, B, M.dim, M.eps);
  input_transform(P[PROJ_Q], t.h, t.in_q, B);
  input_transform(P[PROJ_K], t.h, t.in_k, B);
  input_transform(P[PROJ_V], t.h, t.in_v, B);
  const Job qkv[] = {{&P[PROJ_Q], t.in_q, s.y_q}, {&P[PROJ_K], t.in_k, s.y_k}, {&P[PROJ_V], t.in_v, s.y_v}};
  run_products(kern, qkv, 3, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_Q], s.y_q, t.q, B);
  output_transform(P[PROJ_K], s.y_k, t.k, B);
  output_transform(P[PROJ_V], s.y_v, t.v, B);
  rotate(M, t.q, H, B, positions);
  rotate(M, t.k, KV, B, positions);
  for (int64_t i = tid; i < B * KV; i += T) {
    const int64_t b = i / KV, g = i % KV;
    const int64_t row = slots[b] * slot_floats + (g * S + positions[b]) * d;
    std::memcpy(L.k_cache + row, t.k + i * d, sizeof(float) * size_t(d));
    std::memcpy(L.v_cache + row, t.v + i * d, sizeof(float) * size_t(d));
  }
#pragma omp barrier

  // Row b attends to its slot's positions 0 .. positions[b]; query head h reads key/value head h / (H / KV).
  const float scale = float(std::pow(double(d), -0.5));
  for (int64_t i = tid; i < B * H; i += T) {
    const int64_t b = i / H, hh = i % H, g = hh / (H / KV);
    const int64_t at = slots[b] * slot_floats + g * S * d;
    kern.attend(t.q + i * d, L.k_cache + at, L.v_cache + at, positions[b] + 1, d, scale, t.scores, s.att + i * d);
  }
#pragma omp barrier

  input_transform(P[PROJ_O], s.att, t.in_o, B);
  const Job o[] = {{&P[PROJ_O], t.in_o, s.y_o}};
  run_products(kern, o, 1, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_O], s.y_o, t.tmp, B);
  for (int64_t i = 0; i < B * M.dim; ++i) t.x[i] += t.tmp[i];

  // The gated MLP.
  rms_norm(t.x, L.ffn_norm, t.h, B, M.dim, M.eps);
  input_transform(P[PROJ_GATE], t.h, t.in_g, B);
  input_transform(P[PROJ_UP], t.h, t.in_u, B);
  const Job gate_up[] = {{&P[PROJ_GATE], t.in_g, s.y_g}, {&P[PROJ_UP], t.in_u, s.y_u}};
  run_products(kern, gate_up, 2, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_GATE], s.y_g, t.g, B);
  output_transform(P[PROJ_UP], s.y_u, t.u, B);
  for (int64_t i = 0; i < B * M.ffn_dim; ++i) {
    const float g = t.g[i];
    t.g[i] = g / (1.0f + std::exp(-g)) * t.u[i];
  }
  input_transform(P[PROJ_DOWN], t.g, t.in_d, B);
  const Job down[] = {{&P[PROJ_DOWN], t.in_d, s.y_d}};
  run_products(kern, down, 1, B, tid, T);
#pragma omp barrier

  output_transform(P[PROJ_DOWN], s.y_d, t.tmp, B);
  for (int64_t i = 0; i < B * M.dim; ++i) t.x[i] += t.tmp[i];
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
    for (int64_t b = 0; b < B; ++b) {
      const float* start = hidden_in != nullptr ? hidden_in + b * M.dim : M.embed + tokens[b] * M.dim;
      std::memcpy(t.x + b * M.dim, start, sizeof(float) * size_t(M.dim));
    }
    if (through_layers) {
      for (const StepLayer& L : M.layers) run_layer(M, L, kern, B, positions, slots, t, s, tid, T);
    }
    if (logits == nullptr) {
      // every thread holds the same residual stream: one of them hands it on
      if (tid == 0) std::memcpy(hidden_out, t.x, sizeof(float) * size_t(B * M.dim));
    } else {
      rms_norm(t.x, M.final_norm, t.h, B, M.dim, M.eps);
      const int64_t r0 = M.vocab * tid / T, r1 = M.vocab * (tid + 1) / T;
      if (M.head_i8 != nullptr) {
        int16_t* hq = reinterpret_cast<int16_t*>(t.hq);
        round_head_activations(t.h, B, M.dim, hq, t.hq_scale);
        kern.rows_i8(M.head_i8, M.head_scale, hq, t.hq_scale, logits, B, M.dim, M.vocab, r0, r1);
      } else {
        kern.rows_f32(M.head_f32, t.h, logits, B, M.dim, M.vocab, r0, r1);
      }
    }
  }
}

}  // namespace zeb_cpu
