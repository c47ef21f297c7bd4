"""``torch.nn`` modules around the fused operators: a quantised linear layer and a gated MoE block.

Both hold their packed weights, sign vectors, scales and Hadamard block tables
as buffers (so ``state_dict``, ``load_state_dict`` and ``.to()`` work as for any
module), call one fused operator per forward, and trace under
``torch.compile(fullgraph=True)``.  Both can be split across processes:
``TrellisLinear.shard_rows`` by output rows, ``TrellisMoE.shard`` by experts
(see ``examples/distributed_moe.py``).
"""

import math
import operator
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import torch
from torch import Tensor, nn

from . import ops as _ops  # noqa: F401  (registers torch.ops.zeb_trellis)
from .tiers import kernel_supported

_zt = torch.ops.zeb_trellis

ACTIVATIONS: Dict[str, int] = {"silu": 0, "gelu_tanh": 1, "relu2": 2}
"""Gated activations of the MoE block, by name, with the operator's ``activation_type`` code."""


def hadamard_blocks(n: int) -> Tensor:
    """Hadamard block table covering a row of ``n`` elements with power-of-two blocks, largest first.

    Returns an int32 (nblocks, 4) tensor of rows {offset, size, log2(size), 0};
    for example n = 14336 gives blocks of 8192, 4096 and 2048.
    """
    if n <= 0:
        raise ValueError(f"hadamard_blocks: n must be positive, got {n}")
    rows, off = [], 0
    for bit in reversed(range(n.bit_length())):
        if n - off >= 1 << bit:
            rows.append([off, 1 << bit, bit, 0])
            off += 1 << bit
    return torch.tensor(rows, dtype=torch.int32)


HADAMARD_ROWS = 256
"""Rows ``blockdiag_hadamard`` transforms at once."""


def blockdiag_hadamard(x: Tensor, meta: Tensor) -> Tensor:
    """The orthonormal block-diagonal Walsh-Hadamard transform of the rows of x, in x's dtype.

    Block (offset, size) of each row becomes H x / sqrt(size), H the Sylvester
    Hadamard matrix of that size; elements outside every block are copied.
    """
    return blockdiag_hadamard_(x.clone(), meta)


def blockdiag_hadamard_(out: Tensor, meta: Tensor) -> Tensor:
    """``blockdiag_hadamard`` in place, in the rows of ``out`` (returned)."""
    blocks = meta[:, :2].tolist()
    # a few rows at a time, each butterfly in place with one chunk-sized temporary (an 8192 x 8192 float64
    # second moment is half a gigabyte, and a new tensor for every level of every chunk is churn the allocator
    # keeps); each row is transformed alone either way
    width = max((bs for _, bs in blocks), default=0)
    spare = out.new_empty(min(out.shape[0], HADAMARD_ROWS) * width // 2)
    for r in range(0, out.shape[0], HADAMARD_ROWS):
        rows = out[r:r + HADAMARD_ROWS]
        for off, bs in blocks:
            blk = rows[:, off:off + bs]
            h = 1
            while h < bs:
                v = blk.unflatten(1, (bs // (2 * h), 2, h))
                a, b = v[:, :, 0, :], v[:, :, 1, :]
                first = spare[:a.numel()].view(a.shape).copy_(a)
                a.add_(b)
                b.neg_().add_(first)   # first - b, to the bit
                h *= 2
            blk.div_(math.sqrt(bs))
    return out


def hadamard_sides(x: Tensor, meta_m: Tensor, meta_n: Tensor) -> Tensor:
    """``H_m x H_n`` for a matrix x (m, n): the block-diagonal transforms of ``blockdiag_hadamard`` on both
    sides, the left one from the block table ``meta_m`` and the right one from ``meta_n``.  Both are
    symmetric, so a layer's weight and its rotated matrix are this transform of each other (with the sign
    vectors on the outside)."""
    return blockdiag_hadamard(blockdiag_hadamard(x, meta_n).t().contiguous(), meta_m).t()


def valid_bits(bits: Any, lo: int) -> bool:
    """Whether ``bits`` is a width the kernels decode: an integer (not a bool) from ``lo`` to 4, where ``lo``
    is 2 for a first stage and 1 for a second."""
    try:
        b = operator.index(bits)
    except TypeError:
        return False
    return not isinstance(bits, bool) and lo <= b <= 4


def check_shape(m: int, k: int, what: str) -> None:
    """Refuses an m x k matrix the kernels do not take (``tiers.kernel_supported``)."""
    if not kernel_supported(m, k):
        raise ValueError(f"{what}: the output width must be a positive multiple of 32 and the input width a "
                         f"positive multiple of 64 (out_features % 32 == 0, in_features % 64 == 0), got {m} x {k}")


def _bits(packed: Tensor, name: str, lo: int) -> int:
    if packed.dim() < 2 or packed.shape[-1] % 16 or not valid_bits(packed.shape[-1] // 16, lo):
        raise ValueError(f"{name}: last dimension must be 16*R with R in {lo}..4, got shape {tuple(packed.shape)}")
    return packed.shape[-1] // 16


def _check_meta(meta: Tensor, n: int, name: str) -> Tensor:
    meta = torch.as_tensor(meta, dtype=torch.int32)
    if meta.dim() != 2 or meta.shape[1] != 4:
        raise ValueError(f"{name}: must be an int32 (nblocks, 4) table, got shape {tuple(meta.shape)}")
    for off, bs, _, _ in meta.tolist():
        if bs <= 0 or bs & (bs - 1) or off < 0 or off + bs > n:
            raise ValueError(f"{name}: block (offset {off}, size {bs}) is not a power of two inside {n} elements")
    return meta.contiguous()


def _flat(v: Tensor, n: int, name: str) -> Tensor:
    if v.numel() != n:
        raise ValueError(f"{name}: expected {n} elements, got {v.numel()}")
    return v.reshape(n).to(torch.float32).contiguous()


def output_transform(y: Tensor, blocks_m_meta: Tensor, su: Tensor, bias: Optional[Tensor]) -> Tensor:
    """``su * H_m(y) + bias`` over the last dimension of fp32 y: what a quantised layer does after its
    product, for outputs gathered from row shards (``TrellisLinear.shard_rows``)."""
    out = (_zt.blockdiag_fht(y.reshape(-1, su.numel()), blocks_m_meta) * su).reshape(y.shape)
    return out if bias is None else out + bias


def _to_input_dtype(y: Tensor, x: Tensor) -> Tensor:
    return y.to(x.dtype) if x.is_floating_point() and x.dtype != torch.float32 else y


class _TrainableProduct(torch.autograd.Function):
    """A quantised layer's product with gradients for its input and both scale vectors (the trellis states
    stay fixed): what fine-tuning after quantisation needs.

    The forward is the fused operator with ``su = 1`` (v), times su.  The backward goes through the transposed
    product with the matrix decoded once per call: the Hadamard transforms are symmetric, so with
    ``g_a = H_n(R^T H_m(su * g))`` (R the rotated matrix) the input gets ``sv * g_a`` and sv gets ``x * g_a``.
    """

    @staticmethod
    def forward(ctx: Any, x: Tensor, sv: Tensor, su: Tensor, layer: "TrellisLinear") -> Tensor:
        v = layer._product(x, sv, torch.ones_like(su))
        ctx.layer = layer
        ctx.save_for_backward(x, sv, su, v)
        return v * su

    @staticmethod
    def backward(ctx: Any, g: Tensor) -> Any:
        x, sv, su, v = ctx.saved_tensors
        layer, need = ctx.layer, ctx.needs_input_grad
        g = g.float()
        g_x = g_sv = g_su = None
        if need[2]:
            g_su = (g * v).sum(0)
        if need[0] or need[1]:
            g_u = _zt.blockdiag_fht((g * su).contiguous(), layer.blocks_m_meta)
            g_a = _zt.blockdiag_fht(g_u @ layer.rotated_weight(), layer.blocks_n_meta)
            g_x = g_a * sv if need[0] else None
            g_sv = (g_a * x).sum(0) if need[1] else None
        return g_x, g_sv, g_su, None


class _MetaTables(nn.Module):
    """Lets ``load_state_dict`` take Hadamard block tables of any number of blocks, and checks them."""

    def _meta_width(self, name: str) -> int:
        raise NotImplementedError

    def _load_from_state_dict(self, state_dict: Dict[str, Any], prefix: str, local_metadata: Any, strict: bool,
                              missing_keys: Any, unexpected_keys: Any, error_msgs: Any) -> None:
        # the packed words get memory of their own before they are copied in: a layer read from a saved model
        # holds them in the mapped file, which is read-only
        for name, t in list(self._buffers.items()):
            if "packed" in name and t is not None:
                setattr(self, name, torch.empty_like(t))
        names = [n for n in self._buffers if n.startswith("blocks_")]
        for name in names:
            table = state_dict.get(prefix + name)
            if isinstance(table, Tensor) and table.shape != self._buffers[name].shape:
                setattr(self, name, torch.empty(table.shape, dtype=torch.int32))
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                      error_msgs)
        for name in names:
            try:
                _check_meta(self._buffers[name], self._meta_width(name), name)
            except ValueError as e:
                error_msgs.append(str(e))


class TrellisLinear(_MetaTables):
    """A trellis-quantised linear layer, ``y = su * H_m(wscale * W @ H_n(sv * x))``.

    W is an ``out_features x in_features`` matrix packed at ``bits`` bits per
    weight (2..4) as int16 ``[(out/16)*(in/16), 16*bits]``; H_n and H_m are the
    block-diagonal Walsh-Hadamard transforms of ``blocks_n_meta`` (input side)
    and ``blocks_m_meta`` (output side).  With a residual second stage
    (``residual_bits`` 1..4), ``wscale * inv_resid_scale2 * W2`` is added to the
    first stage's matrix.

    Widths: ``out_features`` a multiple of 32, ``in_features`` a multiple of 64.

    Buffers: ``trellis_packed`` int16, ``trellis_packed2`` int16 or None,
    ``sv`` fp32 (in_features,), ``su`` fp32 (out_features,), ``blocks_n_meta``
    and ``blocks_m_meta`` int32 (nblocks, 4).  ``wscale`` and
    ``inv_resid_scale2`` are Python floats saved in the state dict as extra state.

    With ``bias=True`` the layer adds a fp32 ``bias`` (out_features,) buffer
    to its output (attention projections of Qwen2-style models have one).

    A new layer holds zero weights, unit sign vectors and power-of-two Hadamard
    blocks; fill it with ``load_state_dict`` or build it with ``from_packed``.

    Gradients: the packed matrices are fixed, but ``sv``, ``su`` and ``bias``
    may be set to require grad (any real values work: the layer multiplies by
    them elementwise), and the input may require grad; the backward decodes
    the matrix once per call.  Without grad mode the forward is the plain
    fused operator.
    """

    trellis_packed: Tensor
    bias: Optional[Tensor]
    trellis_packed2: Optional[Tensor]
    sv: Tensor
    su: Tensor
    blocks_n_meta: Tensor
    blocks_m_meta: Tensor

    def __init__(self, in_features: int, out_features: int, bits: int = 2, *, residual_bits: Optional[int] = None,
                 wscale: float = 1.0, inv_resid_scale2: Optional[float] = None, bias: bool = False) -> None:
        super().__init__()
        check_shape(out_features, in_features, "TrellisLinear")
        if not valid_bits(bits, 2):
            raise ValueError(f"TrellisLinear: bits must be 2..4, got {bits}")
        if residual_bits is not None and not valid_bits(residual_bits, 1):
            raise ValueError(f"TrellisLinear: residual_bits must be 1..4, got {residual_bits}")
        self.in_features, self.out_features = in_features, out_features
        tiles = (out_features // 16) * (in_features // 16)
        self.register_buffer("trellis_packed", torch.zeros(tiles, 16 * bits, dtype=torch.int16))
        self.register_buffer("trellis_packed2", None if residual_bits is None
                             else torch.zeros(tiles, 16 * residual_bits, dtype=torch.int16))
        self.register_buffer("sv", torch.ones(in_features))
        self.register_buffer("su", torch.ones(out_features))
        self.register_buffer("blocks_n_meta", hadamard_blocks(in_features))
        self.register_buffer("blocks_m_meta", hadamard_blocks(out_features))
        self.register_buffer("bias", torch.zeros(out_features) if bias else None)
        self.wscale = float(wscale)
        if inv_resid_scale2 is None:
            inv_resid_scale2 = 0.0 if residual_bits is None else 1.0
        self.inv_resid_scale2 = float(inv_resid_scale2)
        self._check_stage2()

    @classmethod
    def from_packed(cls, trellis_packed: Tensor, sv: Tensor, su: Tensor, wscale: float, *,
                    blocks_n_meta: Optional[Tensor] = None, blocks_m_meta: Optional[Tensor] = None,
                    trellis_packed2: Optional[Tensor] = None, inv_resid_scale2: float = 0.0,
                    bias: Optional[Tensor] = None) -> "TrellisLinear":
        """A layer holding the given tensors; widths come from ``sv`` (input) and ``su`` (output).

        Meta tables default to power-of-two blocks covering each width.  The
        tensors are checked against each other here, so that a mismatch is a
        ``ValueError`` at load time rather than an operator error at the first call.
        """
        n, m = sv.numel(), su.numel()
        layer = cls(n, m, _bits(trellis_packed, "trellis_packed", 2),
                    residual_bits=None if trellis_packed2 is None else _bits(trellis_packed2, "trellis_packed2", 1),
                    wscale=wscale, inv_resid_scale2=inv_resid_scale2, bias=bias is not None)
        layer._assign(trellis_packed, trellis_packed2, sv, su,
                      layer.blocks_n_meta if blocks_n_meta is None else blocks_n_meta,
                      layer.blocks_m_meta if blocks_m_meta is None else blocks_m_meta)
        if bias is not None:
            layer.bias = _flat(bias, m, "bias")
        return layer

    def _assign(self, packed: Tensor, packed2: Optional[Tensor], sv: Tensor, su: Tensor, meta_n: Tensor,
                meta_m: Tensor) -> None:
        tiles = (self.out_features // 16) * (self.in_features // 16)
        for name, p in (("trellis_packed", packed), ("trellis_packed2", packed2)):
            if p is not None and (p.dtype != torch.int16 or p.dim() != 2 or p.shape[0] != tiles):
                raise ValueError(f"{name}: expected int16 ({tiles}, 16*R) for a {self.out_features} x "
                                 f"{self.in_features} matrix, got {p.dtype} {tuple(p.shape)}")
        self.trellis_packed = packed.contiguous()
        self.trellis_packed2 = None if packed2 is None else packed2.contiguous()
        self.sv = _flat(sv, self.in_features, "sv")
        self.su = _flat(su, self.out_features, "su")
        self.blocks_n_meta = _check_meta(meta_n, self.in_features, "blocks_n_meta")
        self.blocks_m_meta = _check_meta(meta_m, self.out_features, "blocks_m_meta")
        self._check_stage2()

    def _check_stage2(self) -> None:
        if (self.trellis_packed2 is not None) != (self.inv_resid_scale2 != 0.0):
            raise ValueError("TrellisLinear: a second stage needs both trellis_packed2 and a non-zero "
                             f"inv_resid_scale2 (got {self.inv_resid_scale2})")

    @property
    def bits(self) -> int:
        """Bits per weight of the first stage."""
        return self.trellis_packed.shape[1] // 16

    @property
    def residual_bits(self) -> Optional[int]:
        """Bits per weight of the second stage, None without one."""
        return None if self.trellis_packed2 is None else self.trellis_packed2.shape[1] // 16

    def forward(self, x: Tensor) -> Tensor:
        """x (..., in_features), any float dtype -> (..., out_features) in x's dtype (computed in fp32)."""
        if x.shape[-1] != self.in_features:
            raise ValueError(f"TrellisLinear: expected input (..., {self.in_features}), got {tuple(x.shape)}")
        x2 = x.reshape(-1, self.in_features)
        m = self.out_features
        if x2.shape[0] == 0:  # the operator refuses empty batches
            y = x2.new_zeros((0, m), dtype=torch.float32)
        elif torch.is_grad_enabled() and (x2.requires_grad or self.sv.requires_grad or self.su.requires_grad):
            y = _TrainableProduct.apply(x2.float(), self.sv, self.su, self)
        else:
            y = self._product(x2, self.sv, self.su)
        if self.bias is not None:
            y = y + self.bias
        return _to_input_dtype(y.reshape(*x.shape[:-1], m), x)

    def _product(self, x: Tensor, sv: Tensor, su: Tensor) -> Tensor:
        """The fused operator on x (B, in_features) with the given scale vectors -> fp32 (B, out_features)."""
        n, m = self.in_features, self.out_features
        if self.trellis_packed2 is None:
            return _zt.fused_linear(x, sv, su, self.trellis_packed, self.blocks_n_meta, self.blocks_m_meta,
                                    self.wscale, n, m, n, m)
        return _zt.fused_linear_rvq2(x, sv, su, self.trellis_packed, self.trellis_packed2, self.blocks_n_meta,
                                     self.blocks_m_meta, self.wscale, self.inv_resid_scale2, n, m, n, m)

    def rotated_weight(self, dtype: torch.dtype = torch.float32) -> Tensor:
        """``wscale * (W + inv_resid_scale2 * W2)`` (out_features, in_features), computed in ``dtype``: the
        matrix between the two Hadamard transforms, as the kernels decode it (fp32) or exactly (float64)."""
        m, k = self.out_features, self.in_features
        w = _zt.decompress(self.trellis_packed, m, k).to(dtype)
        if self.trellis_packed2 is not None:
            w = w + self.inv_resid_scale2 * _zt.decompress(self.trellis_packed2, m, k, True).to(dtype)
        return w * self.wscale

    def dequantize(self) -> Tensor:
        """The weight the layer applies, ``diag(su) H_m (rotated) H_n diag(sv)``, float64 (out, in)."""
        w = hadamard_sides(self.rotated_weight(torch.float64), self.blocks_m_meta, self.blocks_n_meta)
        return w * self.su.to(torch.float64)[:, None] * self.sv.to(torch.float64)[None, :]

    def shard_rows(self, rank: int, world_size: int, *, defer_output_transform: bool = False) -> "TrellisLinear":
        """The layer restricted to output rows [rank*out/world_size, (rank+1)*out/world_size).

        Each shard needs a multiple of 32 rows.  By default each shard applies
        its part of the output transform and sign vector, so concatenating the
        shards' outputs along the last dimension (for example with
        ``torch.distributed.all_gather``) gives this layer's output; this needs
        every output Hadamard block to lie inside one shard.

        With ``defer_output_transform=True`` (any block table, for example one
        Hadamard block over the whole output) a shard stops before the output
        transform and the bias: apply ``self.output_transform`` to the
        concatenated outputs.
        """
        m, n = self.out_features, self.in_features
        if world_size <= 0 or not 0 <= rank < world_size or m % (32 * world_size):
            raise ValueError(f"shard_rows: {m} output rows do not split into {world_size} shards of a multiple "
                             f"of 32 rows (rank {rank})")
        a, b = rank * m // world_size, (rank + 1) * m // world_size
        meta = []
        for off, bs, lg, pad in self.blocks_m_meta.tolist():
            if off < b and off + bs > a and not defer_output_transform:
                if off < a or off + bs > b:
                    raise ValueError(f"shard_rows: output Hadamard block (offset {off}, size {bs}) crosses the "
                                     f"boundary of rows [{a}, {b}); use defer_output_transform=True")
                meta.append([off - a, bs, lg, pad])
        # Row block p (32 rows) is stored in packed rows [p*k/8, (p+1)*k/8): a row range is a slice.
        rows = slice(a // 16 * (n // 16), b // 16 * (n // 16))
        p2 = None if self.trellis_packed2 is None else self.trellis_packed2[rows].clone()
        su = torch.ones(b - a) if defer_output_transform else self.su[a:b].clone()
        # Copies, not views: a process that keeps only its shard can free the whole layer.
        return TrellisLinear.from_packed(
            self.trellis_packed[rows].clone(), self.sv.clone(), su, self.wscale, blocks_n_meta=self.blocks_n_meta,
            blocks_m_meta=torch.tensor(meta, dtype=torch.int32).reshape(-1, 4), trellis_packed2=p2,
            inv_resid_scale2=self.inv_resid_scale2,
            bias=None if self.bias is None or defer_output_transform else self.bias[a:b].clone())

    def output_transform(self, y: Tensor) -> Tensor:
        """``su * H_m(y) + bias`` over the last dimension of fp32 y (..., out_features): the end of this
        layer's computation, for the gathered outputs of ``shard_rows(..., defer_output_transform=True)``."""
        return output_transform(y, self.blocks_m_meta, self.su, self.bias)

    def _meta_width(self, name: str) -> int:
        return self.in_features if name == "blocks_n_meta" else self.out_features

    def get_extra_state(self) -> Dict[str, float]:
        return {"wscale": self.wscale, "inv_resid_scale2": self.inv_resid_scale2}

    def set_extra_state(self, state: Dict[str, float]) -> None:
        self.wscale = float(state["wscale"])
        self.inv_resid_scale2 = float(state["inv_resid_scale2"])

    def extra_repr(self) -> str:
        s = f"in_features={self.in_features}, out_features={self.out_features}, bits={self.bits}"
        if self.bias is not None:
            s += ", bias=True"
        if self.trellis_packed2 is not None:
            s += f", residual_bits={self.residual_bits}"
        return s


class TrellisMoE(_MetaTables):
    """A gated mixture-of-experts block with trellis-quantised experts.

    Expert e computes ``h = bracket13_e(x)`` (``2*intermediate_size`` outputs),
    ``a = act(h[:, :inter]) * h[:, inter:]`` and ``z = bracket2_e(a)``
    (``hidden_size`` outputs); a token's output is the sum of its chosen
    experts' z weighted by ``topk_weights``.  Each bracket is
    ``su_e * H_m(wscale_e * W_e @ H_n(sv * rows))`` as in ``TrellisLinear``,
    with ``sv`` shared by all experts and ``su_e``, ``wscale_e`` per expert.

    Widths: ``hidden_size`` and ``intermediate_size`` multiples of 64.

    Buffers (E experts held by this module): ``w13_trellis_packed`` int16
    (E, (2*inter/16)*(hidden/16), 16*bits), ``w13_SU`` fp32 (E, 2*inter),
    ``w13_SV`` fp32 (hidden,), ``w13_Wscale`` fp32 (E,), ``w2_trellis_packed`` int16
    (E, (hidden/16)*(inter/16), 16*w2_bits), ``w2_SU`` fp32 (E, hidden), ``w2_SV``
    fp32 (inter,), ``w2_Wscale`` fp32 (E,), and the four int32 meta tables.

    ``first_expert``: the global index of this module's expert 0.  ``forward``
    subtracts it from ``topk_ids``, so a module holding experts
    [first_expert, first_expert + E) of a larger model ignores the slots routed
    to other experts (they contribute zero); see ``shard``.
    """

    w13_trellis_packed: Tensor
    w13_SU: Tensor
    w13_SV: Tensor
    w13_Wscale: Tensor
    w2_trellis_packed: Tensor
    w2_SU: Tensor
    w2_SV: Tensor
    w2_Wscale: Tensor
    blocks_n_w13_meta: Tensor
    blocks_m_w13_meta: Tensor
    blocks_n_w2_meta: Tensor
    blocks_m_w2_meta: Tensor

    def __init__(self, num_experts: int, hidden_size: int, intermediate_size: int, bits: int = 2, *,
                 w2_bits: Optional[int] = None, activation: Union[str, int] = "silu", first_expert: int = 0) -> None:
        super().__init__()
        w2_bits = bits if w2_bits is None else w2_bits
        check_shape(2 * intermediate_size, hidden_size, "TrellisMoE (w13)")
        check_shape(hidden_size, intermediate_size, "TrellisMoE (w2)")
        if num_experts <= 0 or not valid_bits(bits, 2) or not valid_bits(w2_bits, 2):
            raise ValueError(f"TrellisMoE: need num_experts >= 1 and bits 2..4, got {num_experts}, {bits}, {w2_bits}")
        if isinstance(activation, str):
            if activation not in ACTIVATIONS:
                raise ValueError(f"TrellisMoE: activation must be one of {sorted(ACTIVATIONS)}, got {activation!r}")
            activation = ACTIVATIONS[activation]
        if activation not in ACTIVATIONS.values():
            raise ValueError(f"TrellisMoE: activation code must be 0, 1 or 2, got {activation}")
        self.num_experts, self.hidden_size, self.intermediate_size = num_experts, hidden_size, intermediate_size
        self.activation_type, self.first_expert = int(activation), int(first_expert)
        E, h, i = num_experts, hidden_size, intermediate_size
        self.register_buffer("w13_trellis_packed", torch.zeros(E, (2 * i // 16) * (h // 16), 16 * bits,
                                                               dtype=torch.int16))
        self.register_buffer("w13_SU", torch.ones(E, 2 * i))
        self.register_buffer("w13_SV", torch.ones(h))
        self.register_buffer("w13_Wscale", torch.ones(E))
        self.register_buffer("w2_trellis_packed", torch.zeros(E, (h // 16) * (i // 16), 16 * w2_bits,
                                                              dtype=torch.int16))
        self.register_buffer("w2_SU", torch.ones(E, h))
        self.register_buffer("w2_SV", torch.ones(i))
        self.register_buffer("w2_Wscale", torch.ones(E))
        self.register_buffer("blocks_n_w13_meta", hadamard_blocks(h))
        self.register_buffer("blocks_m_w13_meta", hadamard_blocks(2 * i))
        self.register_buffer("blocks_n_w2_meta", hadamard_blocks(i))
        self.register_buffer("blocks_m_w2_meta", hadamard_blocks(h))

    @classmethod
    def from_packed(cls, w13_trellis_packed: Tensor, w13_SU: Tensor, w13_SV: Tensor, w13_Wscale: Tensor,
                    w2_trellis_packed: Tensor, w2_SU: Tensor, w2_SV: Tensor, w2_Wscale: Tensor, *,
                    blocks_n_w13_meta: Optional[Tensor] = None, blocks_m_w13_meta: Optional[Tensor] = None,
                    blocks_n_w2_meta: Optional[Tensor] = None, blocks_m_w2_meta: Optional[Tensor] = None,
                    activation: Union[str, int] = "silu", first_expert: int = 0) -> "TrellisMoE":
        """A block holding the given expert tensors; E, hidden and intermediate come from them.

        Meta tables default to power-of-two blocks covering each width.
        """
        E, hidden, inter = w13_trellis_packed.shape[0], w13_SV.numel(), w2_SV.numel()
        moe = cls(E, hidden, inter, _bits(w13_trellis_packed, "w13_trellis_packed", 2),
                  w2_bits=_bits(w2_trellis_packed, "w2_trellis_packed", 2), activation=activation,
                  first_expert=first_expert)
        for name, p in (("w13_trellis_packed", w13_trellis_packed), ("w2_trellis_packed", w2_trellis_packed)):
            want = getattr(moe, name).shape
            if p.dtype != torch.int16 or p.shape != want:
                raise ValueError(f"{name}: expected int16 {tuple(want)}, got {p.dtype} {tuple(p.shape)}")
            setattr(moe, name, p.contiguous())
        moe.w13_SU = _flat(w13_SU, E * 2 * inter, "w13_SU").reshape(E, 2 * inter)
        moe.w2_SU = _flat(w2_SU, E * hidden, "w2_SU").reshape(E, hidden)
        moe.w13_SV = _flat(w13_SV, hidden, "w13_SV")
        moe.w2_SV = _flat(w2_SV, inter, "w2_SV")
        moe.w13_Wscale = _flat(w13_Wscale, E, "w13_Wscale")
        moe.w2_Wscale = _flat(w2_Wscale, E, "w2_Wscale")
        for name, given, n in (("blocks_n_w13_meta", blocks_n_w13_meta, hidden),
                               ("blocks_m_w13_meta", blocks_m_w13_meta, 2 * inter),
                               ("blocks_n_w2_meta", blocks_n_w2_meta, inter),
                               ("blocks_m_w2_meta", blocks_m_w2_meta, hidden)):
            if given is not None:
                setattr(moe, name, _check_meta(given, n, name))
        return moe

    @property
    def bits(self) -> int:
        """Bits per weight of the gate/up experts (w13)."""
        return self.w13_trellis_packed.shape[2] // 16

    @property
    def w2_bits(self) -> int:
        """Bits per weight of the down experts (w2)."""
        return self.w2_trellis_packed.shape[2] // 16

    residual_bits = None
    """The fused experts have one stage."""

    def forward(self, x: Tensor, topk_ids: Tensor, topk_weights: Tensor) -> Tensor:
        """x (..., hidden_size); topk_ids integer and topk_weights float (..., top_k) -> (..., hidden_size).

        The result has x's floating dtype (computed in fp32).  ``topk_ids`` are
        global expert indices; ids outside this module's experts are skipped.
        """
        if x.shape[-1] != self.hidden_size or topk_ids.shape != topk_weights.shape \
                or topk_ids.shape[:-1] != x.shape[:-1]:
            raise ValueError(f"TrellisMoE: expected x (..., {self.hidden_size}) and topk_ids, topk_weights "
                             f"(..., top_k) with the same leading dims, got {tuple(x.shape)}, "
                             f"{tuple(topk_ids.shape)}, {tuple(topk_weights.shape)}")
        x2 = x.reshape(-1, self.hidden_size)
        ids = topk_ids.reshape(x2.shape[0], -1)
        if self.first_expert:
            ids = ids - self.first_expert
        y = _zt.fused_moe(x2, ids, topk_weights.reshape(ids.shape), self.w13_trellis_packed, self.w13_SU,
                          self.w13_SV, self.w13_Wscale, self.w2_trellis_packed, self.w2_SU, self.w2_SV,
                          self.w2_Wscale, self.hidden_size, self.intermediate_size, 2 * self.intermediate_size,
                          self.blocks_n_w13_meta, self.blocks_m_w13_meta, self.blocks_n_w2_meta,
                          self.blocks_m_w2_meta, self.activation_type)
        return _to_input_dtype(y.reshape(x.shape), x)

    def shard(self, rank: int, world_size: int) -> "TrellisMoE":
        """The block restricted to experts [rank*E/world_size, (rank+1)*E/world_size).

        The shard keeps global expert ids (its ``first_expert`` is set), so every
        rank is called with the same routing; summing the shards' outputs (for
        example with ``torch.distributed.all_reduce``) gives this block's output.
        """
        E = self.num_experts
        if world_size <= 0 or not 0 <= rank < world_size or E % world_size:
            raise ValueError(f"shard: {E} experts do not split evenly into {world_size} shards (rank {rank})")
        e = slice(rank * E // world_size, (rank + 1) * E // world_size)
        # Copies, not views: a process that keeps only its shard can free the whole block.
        return TrellisMoE.from_packed(
            self.w13_trellis_packed[e].clone(), self.w13_SU[e].clone(), self.w13_SV.clone(),
            self.w13_Wscale[e].clone(), self.w2_trellis_packed[e].clone(), self.w2_SU[e].clone(),
            self.w2_SV.clone(), self.w2_Wscale[e].clone(), blocks_n_w13_meta=self.blocks_n_w13_meta,
            blocks_m_w13_meta=self.blocks_m_w13_meta, blocks_n_w2_meta=self.blocks_n_w2_meta,
            blocks_m_w2_meta=self.blocks_m_w2_meta, activation=self.activation_type,
            first_expert=self.first_expert + e.start)

    def _meta_width(self, name: str) -> int:
        return {"blocks_n_w13_meta": self.hidden_size, "blocks_m_w13_meta": 2 * self.intermediate_size,
                "blocks_n_w2_meta": self.intermediate_size, "blocks_m_w2_meta": self.hidden_size}[name]

    def get_extra_state(self) -> Dict[str, Any]:
        return {"activation_type": self.activation_type, "first_expert": self.first_expert}

    def set_extra_state(self, state: Dict[str, Any]) -> None:
        self.activation_type = int(state["activation_type"])
        self.first_expert = int(state["first_expert"])

    def extra_repr(self) -> str:
        act = {v: k for k, v in ACTIVATIONS.items()}[self.activation_type]
        return (f"num_experts={self.num_experts}, hidden_size={self.hidden_size}, "
                f"intermediate_size={self.intermediate_size}, bits=({self.w13_trellis_packed.shape[2] // 16}, "
                f"{self.w2_trellis_packed.shape[2] // 16}), activation={act}, first_expert={self.first_expert}")


class TrellisMoEGroups(nn.Module):
    """The experts of one mixture-of-experts layer at several widths: one ``TrellisMoE`` a width pair
    (``blocks[g]``, gate/up and down), holding its experts in ascending order of their ids.  Its output is the
    sum over the blocks of the chosen experts' outputs there: what one block of them all would give, up to
    the order of the sums.

    ``experts[g]``: the ids (0 .. E-1) of block g's experts; every id is in exactly one block.
    """

    def __init__(self, blocks: Sequence[TrellisMoE], experts: Sequence[Sequence[int]]) -> None:
        super().__init__()
        blocks, experts = list(blocks), [[operator.index(e) for e in ids] for ids in experts]
        if len(blocks) < 2 or len(experts) != len(blocks):
            raise ValueError(f"TrellisMoEGroups: need two or more blocks and their experts, got {len(blocks)} "
                             f"blocks and {len(experts)} lists")
        E = sum(len(ids) for ids in experts)
        if sorted(e for ids in experts for e in ids) != list(range(E)) or any(ids != sorted(ids) for ids in experts):
            raise ValueError(f"TrellisMoEGroups: the blocks' experts must be 0 .. {E - 1}, each once, in ascending "
                             f"order within a block")
        first = blocks[0]
        for g, (block, ids) in enumerate(zip(blocks, experts)):
            if not isinstance(block, TrellisMoE) or block.first_expert != 0 or block.num_experts != len(ids) or \
                    (block.hidden_size, block.intermediate_size, block.activation_type) != \
                    (first.hidden_size, first.intermediate_size, first.activation_type):
                raise ValueError(f"TrellisMoEGroups: block {g} is not a TrellisMoE of {len(ids)} experts shaped "
                                 f"and activated as block 0")
        self.blocks = nn.ModuleList(blocks)
        self.experts = experts
        self.num_experts, self.hidden_size = E, first.hidden_size
        self.intermediate_size, self.activation_type = first.intermediate_size, first.activation_type
        # local[g, e]: expert e's index in block g, or -1 (which the block skips); the last column is for the ids
        # outside 0 .. E-1, in no block
        local = torch.full((len(blocks), E + 1), -1, dtype=torch.long)
        for g, ids in enumerate(experts):
            local[g, ids] = torch.arange(len(ids))
        self.register_buffer("local", local, persistent=False)

    def bits_of(self, e: int) -> Tuple[int, int]:
        """Expert e's widths: (gate/up, down)."""
        g = next(g for g, ids in enumerate(self.experts) if e in ids)
        return self.blocks[g].bits, self.blocks[g].w2_bits

    def forward(self, x: Tensor, topk_ids: Tensor, topk_weights: Tensor) -> Tensor:
        """As ``TrellisMoE.forward``: ids outside 0 .. E-1 are skipped."""
        ids = topk_ids.long()
        ids = torch.where((ids >= 0) & (ids < self.num_experts), ids, self.num_experts)
        xf = x.float()
        out = sum(block(xf, self.local[g][ids], topk_weights) for g, block in enumerate(self.blocks))
        return _to_input_dtype(out, x)

    def extra_repr(self) -> str:
        return f"num_experts={self.num_experts}, widths={[(b.bits, b.w2_bits) for b in self.blocks]}"


__all__ = ["TrellisLinear", "TrellisMoE", "TrellisMoEGroups", "hadamard_blocks", "blockdiag_hadamard",
           "hadamard_sides", "ACTIVATIONS"]
