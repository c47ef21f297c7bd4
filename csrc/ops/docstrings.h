// Python docstrings of the _C_cpu functions (what help() and IDEs show).
#pragma once

namespace zeb_cpu {
namespace doc {

// These help texts are inline constants, so all translation units that include them share one
// definition. Adjacent literals join with nothing between them, so a line break needs its own \n.
// In the shape given here, m = 32, k = 64 and R = 2 make 8 tiles of 32 words, 512 bytes for 2048
// weights.
inline constexpr const char* kDecompress =
    "Packed R-bit trellis matrix -> fp16 (m, k).\n\n"
    "trellis_packed: CPU int16 ((m/16)*(k/16), 16*R), R = 2..4 (R = 1 with allow_r1=True).\n"
    "m % 32 == 0 and k % 64 == 0.  Returns a new tensor.";

// The copy lets a caller change the result without altering the table that the kernels read.
inline constexpr const char* kLut =
    "The 65536-entry decode table: the fp16 weight of each 16-bit trellis state (a fresh copy).";

// The walk takes 32-column groups in pairs, hence the multiple of 64: at k = 96 it would visit two
// of the three groups.
inline constexpr const char* kKernelSupported =
    "Whether the kernels take an m x k matrix: m > 0, k > 0, m % 32 == 0 and k % 64 == 0.";

// The names are spelled out again in kSetIsa, so a new tier has to be added to both texts.
inline constexpr const char* kActiveIsa =
    "Name of the instruction-set tier in use: scalar, avx2, avx512 or avx512fp16.";

// The operating system counts because it must save the wide vector registers when it switches
// threads.
inline constexpr const char* kIsaAvailable =
    "Whether this build and this CPU (and its operating system) can run the named tier.";

inline constexpr const char* kSetIsa =
    "Switches the process to the named tier (scalar|avx2|avx512|avx512fp16), or to the best available\n"
    "one with 'auto'.  Raises RuntimeError for an unknown or unavailable tier.";

// With accum=True a second stage can be added to a first-stage product already in out; only the
// new product is scaled.
inline constexpr const char* kMatvec =
    "y = wscale * W @ x without expanding W.\n\n"
    "x: CPU fp32 with k elements; trellis_packed: int16 ((m/16)*(k/16), 16*R), R = 2..4.\n"
    "Returns fp32 (m,), or writes into out (contiguous CPU fp32, m elements); accum=True adds\n"
    "into out instead (and admits R = 1, a residual stage).";

// A block of 8 columns at offset 0 is the row {0, 8, 3, 0}. Orthonormal means a block of size n is
// scaled by 1/sqrt(n), so four ones become 2, 0, 0, 0.
inline constexpr const char* kFht =
    "Block-diagonal Walsh-Hadamard transform of each row of x (CPU fp32 (rows, n)), orthonormal.\n\n"
    "meta: CPU int32 (nblocks, 4) of {offset, size, log2(size), 0}, power-of-two blocks inside the\n"
    "row; columns outside every block are copied.  Returns a new tensor.";

// The scalar kernel's fixed accumulator array has room for just these 8 rows.
inline constexpr const char* kMatmul =
    "Y = wscale * X @ W.T without expanding W, for 1 <= B <= 8 rows of X.\n\n"
    "x: CPU fp32 (B, k); trellis_packed as for the matrix-vector product.  Returns fp32 (B, m), or\n"
    "writes into out (contiguous CPU fp32, B*m elements); accum=True adds into out.";

// sv and su multiply element by element, on either side of the transforms, which mix columns, so
// the order matters.
inline constexpr const char* kFusedLinear =
    "A quantised linear layer: y = su * H_m(wscale * W @ H_n(sv * x)) for each row of x.\n\n"
    "x: CPU (B, in_features), any real dtype (computed in fp32); sv (in,), su (out,); H_n, H_m: the\n"
    "block tables blocks_n_meta, blocks_m_meta.  n_pad == in_features and m_pad == out_features.\n"
    "One row takes the matrix-vector kernel, up to the batch limit the 8-row kernel, above it the\n"
    "wide product.  Returns fp32 (B, out_features).";

// The second stage's overall scale is wscale * inv_resid_scale2, for example 0.5 * 0.25 = 0.125.
inline constexpr const char* kFusedLinearRvq2 =
    "The quantised linear layer with a residual second stage:\n"
    "y = su * H_m(wscale * (W + inv_resid_scale2 * W2) @ H_n(sv * x)).\n\n"
    "trellis_packed2: the second stage (R = 1..4), empty with inv_resid_scale2 == 0 for none.\n"
    "Other arguments as for zeb_fused_linear_trellis_3inst_cpu.  Returns fp32 (B, out_features).";

// The scalar tier ignores this setting and always reads the tables.
inline constexpr const char* kSetDecodeVariant =
    "How the vector tiers decode states: 'auto' (the tier's choice), 'arith' (arithmetic) or 'lut'\n"
    "(table).  Both give the same values.";

// With intermediate_size 512, w13 yields 1024 columns: 0 to 511 pass through the activation and
// then multiply 512 to 1023 one by one.
inline constexpr const char* kFusedMoe =
    "A gated mixture-of-experts block in one call.\n\n"
    "x: CPU (T, hidden_size); topk_ids, topk_weights: (T, top_k) (ids outside [0, E) are skipped).\n"
    "Expert e: h = su13_e * H(w13_Wscale[e] * W13_e @ H(w13_SV * x)) with w13_out_features =\n"
    "2*intermediate_size outputs, a = act(h[:, :inter]) * h[:, inter:], z = the same bracket with\n"
    "the w2 tensors on a; a token's output is the sum of its experts' z weighted by topk_weights.\n"
    "activation_type: 0 = SiLU, 1 = GELU (tanh approximation), 2 = squared ReLU.\n"
    "Returns fp32 (T, hidden_size).";

}  // namespace doc
}  // namespace zeb_cpu
