"""The module's tensor operators as torch custom operators, ``torch.ops.zeb_trellis.*``.

Every operator here calls the same function of ``zeb_trellis._C_cpu`` as a
direct call would (same checks, same messages, same kernels), and has a fake
(meta) implementation that gives the shape and dtype of the result without
touching data, so that ``torch.compile(fullgraph=True)``, ``torch.export`` and
FakeTensor tracing see through them.

=====================  ==========================================  ================================
operator               arguments                                   result
=====================  ==========================================  ================================
``decompress``         trellis_packed, m, k, allow_r1=False        fp16 (m, k)
``matvec``             x, trellis_packed, m, k, wscale=1.0         fp32 (m,)
``matvec_out``         x, trellis_packed, m, k, wscale, out,       None; writes ``out`` (m elements)
                       accum=False
``matmul``             x, trellis_packed, m, k, wscale=1.0         fp32 (B, m), 1 <= B <= 8
``matmul_out``         x, trellis_packed, m, k, wscale, out,       None; writes ``out`` (B*m elements)
                       accum=False
``blockdiag_fht``      x, meta                                     fp32, the shape of x (rows, n)
``fused_linear``       x, sv, su, trellis_packed, blocks_n_meta,   fp32 (B, m_pad)
                       blocks_m_meta, wscale, in_features,
                       out_features, n_pad, m_pad
``fused_linear_rvq2``  the same with trellis_packed2 after         fp32 (B, m_pad)
                       trellis_packed and inv_resid_scale2 after
                       wscale
``fused_moe``          the 19 arguments of the fused MoE block     fp32 (T, hidden_size)
=====================  ==========================================  ================================

``out`` and ``accum``: a custom operator may not return a tensor that aliases
one of its inputs, so the products come in two forms.  The functional form
(``matvec``, ``matmul``) always returns a fresh tensor.  The out form
(``matvec_out``, ``matmul_out``) is declared as mutating ``out``
(``Tensor(a!) out`` in its schema), returns nothing, overwrites ``out`` or,
with ``accum=True``, adds to it; accumulate mode is what admits one-bit
(R = 1) matrices, as in a direct call.  Under ``torch.compile`` the out form is
functionalised and the write to ``out`` is replayed on the caller's tensor.

The operators have no autograd formula: they are for inference (a backward
through them raises).  They are registered for CPU tensors only.
"""

import torch
from torch import Tensor

from . import _C_cpu as _C

NAMESPACE = "zeb_trellis"

# ---------------------------------------------------------------- trellis products


@torch.library.custom_op(f"{NAMESPACE}::decompress", mutates_args=(), device_types="cpu")
def decompress(trellis_packed: Tensor, m: int, k: int, allow_r1: bool = False) -> Tensor:
    """Packed int16 [(m/16)*(k/16), 16*R] matrix -> fp16 (m, k) weights (no scale)."""
    return _C.zeb_decompress_trellis_3inst_cpu(trellis_packed, m, k, allow_r1)


@decompress.register_fake
def _(trellis_packed, m, k, allow_r1=False):
    return trellis_packed.new_empty((m, k), dtype=torch.float16)


@torch.library.custom_op(f"{NAMESPACE}::matvec", mutates_args=(), device_types="cpu")
def matvec(x: Tensor, trellis_packed: Tensor, m: int, k: int, wscale: float = 1.0) -> Tensor:
    """y = wscale * W @ x: x fp32 with k elements (any shape) -> fp32 (m,)."""
    return _C.zeb_decode_matvec_trellis_3inst_cpu(x, trellis_packed, m, k, wscale)


@matvec.register_fake
def _(x, trellis_packed, m, k, wscale=1.0):
    return x.new_empty((m,), dtype=torch.float32)


@torch.library.custom_op(f"{NAMESPACE}::matvec_out", mutates_args=("out",), device_types="cpu")
def matvec_out(x: Tensor, trellis_packed: Tensor, m: int, k: int, wscale: float, out: Tensor,
               accum: bool = False) -> None:
    """out = wscale * W @ x, or out += wscale * W @ x with accum; out contiguous fp32, m elements."""
    _C.zeb_decode_matvec_trellis_3inst_cpu(x, trellis_packed, m, k, wscale, out, accum)


@matvec_out.register_fake
def _(x, trellis_packed, m, k, wscale, out, accum=False):
    return None


@torch.library.custom_op(f"{NAMESPACE}::matmul", mutates_args=(), device_types="cpu")
def matmul(x: Tensor, trellis_packed: Tensor, m: int, k: int, wscale: float = 1.0) -> Tensor:
    """Y = wscale * X @ W^T: X fp32 (B, k), 1 <= B <= 8 -> fp32 (B, m)."""
    return _C.zeb_decode_matmul_trellis_3inst_cpu(x, trellis_packed, m, k, wscale)


@matmul.register_fake
def _(x, trellis_packed, m, k, wscale=1.0):
    return x.new_empty((x.shape[0], m), dtype=torch.float32)


@torch.library.custom_op(f"{NAMESPACE}::matmul_out", mutates_args=("out",), device_types="cpu")
def matmul_out(x: Tensor, trellis_packed: Tensor, m: int, k: int, wscale: float, out: Tensor,
               accum: bool = False) -> None:
    """out = wscale * X @ W^T, or += with accum; out contiguous fp32 with B*m elements."""
    _C.zeb_decode_matmul_trellis_3inst_cpu(x, trellis_packed, m, k, wscale, out, accum)


@matmul_out.register_fake
def _(x, trellis_packed, m, k, wscale, out, accum=False):
    return None


# ---------------------------------------------------------------- transform


@torch.library.custom_op(f"{NAMESPACE}::blockdiag_fht", mutates_args=(), device_types="cpu")
def blockdiag_fht(x: Tensor, meta: Tensor) -> Tensor:
    """Block-diagonal Walsh-Hadamard transform of the rows of fp32 (rows, n) x; a new tensor."""
    return _C.zeb_blockdiag_fht_cpu(x, meta)


@blockdiag_fht.register_fake
def _(x, meta):
    return torch.empty_like(x, dtype=torch.float32, memory_format=torch.contiguous_format)


# ---------------------------------------------------------------- fused layers


# The fused layers and the fused block of experts are declared and given their
# CPU and autograd kernels by the extension itself (a generated token calls them
# once per projection, and a Python kernel would add more time than a small
# layer's product); their shape functions are here.


def fused_linear(x: Tensor, sv: Tensor, su: Tensor, trellis_packed: Tensor, blocks_n_meta: Tensor,
                 blocks_m_meta: Tensor, wscale: float, in_features: int, out_features: int, n_pad: int,
                 m_pad: int) -> Tensor:
    """su * H_m(wscale * W @ H_n(sv * x)) for x (B, in_features), any float dtype -> fp32 (B, m_pad)."""
    return torch.ops.zeb_trellis.fused_linear.default(x, sv, su, trellis_packed, blocks_n_meta, blocks_m_meta,
                                                      wscale, in_features, out_features, n_pad, m_pad)


@torch.library.register_fake(f"{NAMESPACE}::fused_linear")
def _(x, sv, su, trellis_packed, blocks_n_meta, blocks_m_meta, wscale, in_features, out_features, n_pad,
      m_pad):
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


def fused_linear_rvq2(x: Tensor, sv: Tensor, su: Tensor, trellis_packed: Tensor, trellis_packed2: Tensor,
                      blocks_n_meta: Tensor, blocks_m_meta: Tensor, wscale: float, inv_resid_scale2: float,
                      in_features: int, out_features: int, n_pad: int, m_pad: int) -> Tensor:
    """The fused linear layer with a residual second stage (scale wscale * inv_resid_scale2)."""
    return torch.ops.zeb_trellis.fused_linear_rvq2.default(x, sv, su, trellis_packed, trellis_packed2,
                                                           blocks_n_meta, blocks_m_meta, wscale, inv_resid_scale2,
                                                           in_features, out_features, n_pad, m_pad)


@torch.library.register_fake(f"{NAMESPACE}::fused_linear_rvq2")
def _(x, sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta, wscale, inv_resid_scale2,
      in_features, out_features, n_pad, m_pad):
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


def int8_linear(x: Tensor, weight: Tensor, scale: Tensor) -> Tensor:
    """(x W^T) * scale for fp32 x (B, k), int8 W (n, k) and fp32 scale (n,) -> fp32 (B, n): an int8 output head.
    Each row of the result has the bits it has alone."""
    return torch.ops.zeb_trellis.int8_linear.default(x, weight, scale)


@torch.library.register_fake(f"{NAMESPACE}::int8_linear")
def _(x, weight, scale):
    return x.new_empty((x.shape[0], weight.shape[0]), dtype=torch.float32)


def fused_moe(x: Tensor, topk_ids: Tensor, topk_weights: Tensor, w13_trellis_packed: Tensor, w13_SU: Tensor,
              w13_SV: Tensor, w13_Wscale: Tensor, w2_trellis_packed: Tensor, w2_SU: Tensor, w2_SV: Tensor,
              w2_Wscale: Tensor, hidden_size: int, intermediate_size: int, w13_out_features: int,
              blocks_n_w13_meta: Tensor, blocks_m_w13_meta: Tensor, blocks_n_w2_meta: Tensor,
              blocks_m_w2_meta: Tensor, activation_type: int) -> Tensor:
    """Gated MoE block over x (T, hidden_size) routed by topk_ids/topk_weights (T, top_k) -> fp32 (T, hidden_size).

    Expert ids outside [0, E) are skipped (their slots contribute zero).  activation_type: 0 = SiLU,
    1 = GELU (tanh approximation), 2 = squared ReLU (``zeb_trellis.ACTIVATIONS`` maps the names
    "silu", "gelu_tanh", "relu2" to these codes).
    """
    return torch.ops.zeb_trellis.fused_moe.default(
        x, topk_ids, topk_weights, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU,
        w2_SV, w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
        blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type)


@torch.library.register_fake(f"{NAMESPACE}::fused_moe")
def _(x, topk_ids, topk_weights, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU,
      w2_SV, w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
      blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type):
    return x.new_empty((x.shape[0], hidden_size), dtype=torch.float32)


OPS = ("decompress", "matvec", "matvec_out", "matmul", "matmul_out", "blockdiag_fht", "fused_linear",
       "fused_linear_rvq2", "int8_linear", "fused_moe")
"""Names of the operators under ``torch.ops.zeb_trellis``."""

__all__ = list(OPS) + ["OPS", "NAMESPACE"]
