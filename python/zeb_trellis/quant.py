"""Quantiser: from a float weight matrix to the tensors of a trellis linear layer.

The fused linear layer computes ``y = su * H_m(wscale * Wq @ H_n(sv * x))``
(with an optional second stage ``+ wscale * inv_resid_scale2 * W2`` inside).
Since the block-diagonal Walsh-Hadamard transforms are orthonormal and their
own inverses, and the sign vectors are their own inverses, the layer computes
``W @ x`` exactly when

    wscale * Wq = H_m diag(su) W diag(sv) H_n   (the *rotated* matrix).

``quantize_linear`` therefore draws random sign vectors, rotates W, scales the
rotated matrix to the code's range (one scale per matrix), and quantises every
16x16 tile with the closed-path trellis search of ``zeb_trellis._C_quant``
(C++, vectorised, parallel over tiles).  A second stage quantises what the
first one leaves over, in the same rotated frame.  With calibration data the
error can be steered to where the inputs are small: ``act_sq`` (per-channel
input scales carried by the input sign vector) or ``hessian`` (column blocks
quantised in order with error feedback through the inputs' second moment).

Lower-level entries: ``quantize_targets`` (a matrix of targets, already in the
code's frame, to packed tiles) and ``search_stream`` (one circular stream).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Iterable, Mapping, Optional, Tuple

import torch
from torch import Tensor
from tqdm.auto import tqdm

from . import _C_quant
from .modules import TrellisLinear, blockdiag_hadamard_, check_shape, valid_bits
from .modules import blockdiag_hadamard, hadamard_blocks, hadamard_sides  # re-exported: the layers' transforms

__all__ = [
    "DAMP",
    "Quantizer",
    "REL_ERROR",
    "TARGET_STD",
    "blockdiag_hadamard",
    "decode_table",
    "hadamard_blocks",
    "hadamard_sides",
    "RotatedMoment",
    "block_ldl_upper",
    "input_scales",
    "output_scales",
    "quantize_linear",
    "quantize_targets",
    "ldlq_feedback",
    "rotated_moment",
    "rotation",
    "search_stream",
    "set_search_isa",
    "search_isa",
]

TARGET_STD: Dict[int, float] = {1: 1.45, 2: 1.24, 3: 1.18, 4: 1.12}
"""Root-mean-square of the scaled weights the search is given, per bits per weight.

The 3INST code's values have an RMS of about 1.24; these ratios were chosen by
quantising iid Gaussian matrices at several scales and keeping the one of least
error (after the least-squares rescaling that ``quantize_linear`` applies)."""

REL_ERROR: Dict[int, float] = {1: 0.273, 2: 0.0701, 3: 0.0180, 4: 0.00468}
"""The quantiser's expected relative squared error per bits per weight: iid Gaussian weights with the default
settings, each width quantised at its ``TARGET_STD`` with the least-squares rescaling (1 bit is a second
stage's width).  The bit budget weighs its upgrades by it; the benchmark compares against it."""

# The search's windows (see _C_quant): targets of warm-up before each stream's
# open search, and states on each side of the seam that the closing search
# covers again.
SEARCH_WARM = 0
SEARCH_OVERLAP = 32

DAMP = 0.01
"""ldlq's damping of the input second moment, as a fraction of its mean diagonal: enough to make the moment of
a calibration that never moves some inputs positive definite, little enough to leave the others' weights."""


def _check_bits(bits: int, lo: int, name: str) -> int:
    if not valid_bits(bits, lo):
        raise ValueError(f"{name} must be an integer from {lo} to 4, got {bits!r}")
    return bits


def _check_finite(t: Tensor, name: str) -> None:
    if not bool(torch.isfinite(t).all()):
        bad = int((~torch.isfinite(t)).sum())
        raise ValueError(f"{name} holds {bad} non-finite value(s) (NaN or infinity); refusing to quantise it")


def decode_table() -> Tensor:
    """fp32 value of every 16-bit trellis state (65536 entries)."""
    return _C_quant.zeb_quant_decode_table_cpu()


def search_isa() -> str:
    """Instruction-set tier of the search: scalar, avx2 or avx512."""
    return _C_quant.zeb_quant_active_isa()


def set_search_isa(name: str) -> None:
    """Forces a search tier (scalar, avx2, avx512) or "auto"; every tier chooses the same states."""
    _C_quant.zeb_quant_set_isa(name)


def search_stream(x: Tensor, bits: int, *, warm: int = SEARCH_WARM,
                  overlap: int = SEARCH_OVERLAP) -> Tuple[Tensor, float]:
    """Closed-path search over one circular stream of targets (n * bits >= 16).

    Returns the n chosen 16-bit states (int32; state i+1 follows state i by one
    shift of ``bits`` bits, and state 0 follows state n-1) and their squared
    error against x.
    """
    _check_bits(bits, 1, "bits")
    x = torch.as_tensor(x, dtype=torch.float32).contiguous()
    return _C_quant.zeb_quant_search_stream_cpu(x, bits, warm, overlap)


def quantize_targets(x: Tensor, bits: int, *, return_states: bool = False, warm: int = SEARCH_WARM,
                     overlap: int = SEARCH_OVERLAP) -> Tuple[Tensor, Optional[Tensor], Tensor]:
    """Quantises a matrix of targets (already in the code's frame) tile by tile.

    x: (m, k) float, m % 32 == 0, k % 64 == 0.  Returns ``(packed, states,
    tile_err)``: the int16 packed matrix [(m/16)*(k/16), 16*bits] that the
    kernels decode, the chosen state of every weight (int32 (m, k), or None
    unless ``return_states``) and each tile's squared error (float64
    (m/16, k/16)).  ``decompress(packed)`` equals ``decode_table()[states]``.
    """
    _check_bits(bits, 1, "bits")
    x = torch.as_tensor(x)
    if x.dim() != 2:
        raise ValueError(f"x must be a 2-D (m, k) matrix, got shape {tuple(x.shape)}")
    check_shape(x.shape[0], x.shape[1], "x")
    _check_finite(x, "x")
    x32 = x.to(torch.float32).contiguous()
    _check_finite(x32, "x (as float32)")
    packed, states, err = _C_quant.zeb_quant_trellis_cpu(x32, bits, return_states, warm, overlap)
    return packed, (states if return_states else None), err


def _signs(n: int, gen: torch.Generator) -> Tensor:
    return (1 - 2 * torch.randint(0, 2, (n,), generator=gen)).to(torch.float32)


def _stage(target: Tensor, bits: int, warm: int, overlap: int) -> Tuple[Tensor, Tensor, float, float]:
    """Quantises a rotated float64 matrix at one scale: (packed, decoded values, scale, squared error)."""
    rms = float(target.pow(2).mean().sqrt())
    table = decode_table().to(torch.float64)
    if rms == 0.0:
        packed, states, _ = quantize_targets(torch.zeros_like(target, dtype=torch.float32), bits,
                                             return_states=True, warm=warm, overlap=overlap)
        return packed, table[states.long()], 0.0, 0.0
    scale0 = rms / TARGET_STD[bits]
    packed, states, _ = quantize_targets((target / scale0).to(torch.float32), bits, return_states=True,
                                         warm=warm, overlap=overlap)
    v = table[states.long()]
    vv = float((v * v).sum())
    # Least-squares scale of the chosen values: never worse than scale0.
    scale = float((v * target).sum()) / vv if vv > 0 else scale0
    if not scale > 0:
        scale = scale0
    scale = float(torch.tensor(scale, dtype=torch.float32))  # the layer applies it as fp32
    err = float((target - scale * v).pow(2).sum())
    return packed, v, scale, err


def block_ldl_upper(H: Tensor, block: int = 16) -> Tensor:
    """U, strictly block-upper-triangular (blocks of ``block``), with H = (U + I) D (U + I)^T, D block-diagonal.

    From the Cholesky factor of H with its order reversed: P H P = C C^T gives
    P H P = L D' L^T with L = C diag(C_ii)^-1 unit block-lower, and reversing
    the order back turns L into U + I.
    """
    return block_ldl_(H.clone(), block)[0]


def block_ldl_(H: Tensor, block: int = 16) -> Tuple[Tensor, Tensor]:
    """``block_ldl_upper`` of a symmetric float64 H in H's own memory: ``(U, D)``, U in place of H and D's
    diagonal blocks (n / block, block, block).  For a wide layer each n x n copy is half a gigabyte or more."""
    n = H.shape[0]
    L = H
    _reverse_(L)
    # LAPACK works by columns: the symmetric matrix's transpose is the same matrix held by columns, so its
    # factor is made where it lies rather than in a copy
    torch.linalg.cholesky(L.mT, upper=True, out=L.mT)
    D = torch.empty(n // block, block, block, dtype=H.dtype)
    for i in range(0, n, block):
        b = slice(i, i + block)
        C = L[b, b].clone()
        D[i // block] = C @ C.t()
        # column block b of L needs only column block b of C: it takes that block's place
        L[:, b] = torch.linalg.solve_triangular(C, L[:, b], upper=False, left=False)
        L[b, b] = torch.eye(block, dtype=H.dtype)  # exactly, not up to rounding
    _reverse_(L)
    L.diagonal().sub_(1.0)
    # P D' P: the blocks in reverse order, each reversed along both dimensions
    return L, D.flip(0, 1, 2).contiguous()


def _transpose_square_(m: Tensor, tile: int = 1024) -> Tensor:
    """A square matrix transposed in its own memory, a pair of tiles at a time."""
    n = m.shape[0]
    for i in range(0, n, tile):
        a = slice(i, i + tile)
        m[a, a] = m[a, a].t().clone()
        for j in range(i + tile, n, tile):
            b = slice(j, j + tile)
            upper = m[a, b].clone()
            m[a, b] = m[b, a].t()
            m[b, a] = upper.t()
    return m


def _symmetrise_(m: Tensor, tile: int = 1024) -> Tensor:
    """(m + m^T) / 2 in m's own memory, a pair of tiles at a time."""
    n = m.shape[0]
    for i in range(0, n, tile):
        a = slice(i, i + tile)
        for j in range(i, n, tile):
            b = slice(j, j + tile)
            mean = (m[a, b] + m[b, a].t()) * 0.5
            m[a, b] = mean
            m[b, a] = mean.t()
    return m


def _reverse_(m: Tensor, chunk: int = 1 << 20) -> None:
    """A matrix's order reversed along both dimensions, in place: its elements reversed in memory, which it
    holds in one run by rows or by columns (LAPACK's results come by columns)."""
    flat = (m if m.is_contiguous() else m.t()).view(-1)
    n = flat.numel()
    for a in range(0, n // 2, chunk):
        c = min(chunk, n // 2 - a)
        front = flat[a:a + c].clone()
        flat[a:a + c] = flat[n - a - c:n - a].flip(0)
        flat[n - a - c:n - a] = front.flip(0)


def ldlq_feedback(X: Tensor, U: Tensor, quantise: Callable[[int, Tensor], Tensor]) -> Tensor:
    """Quantises the column blocks of 16 of X (float64) in order, block b aiming at its own columns plus the
    earlier blocks' errors carried through U (``block_ldl_upper``); ``quantise(b, aim)`` gives the block's
    quantised values.  Returns them all; X is left as it was."""
    return ldlq_feedback_(X.clone(), U, quantise)


def ldlq_feedback_(X: Tensor, U: Tensor, quantise: Callable[[int, Tensor], Tensor]) -> Tensor:
    """``ldlq_feedback`` that overwrites X: each column block, once quantised, by its error X - Xq, which is all
    the later blocks read of it (made once each, and in X's own memory: no second matrix of errors)."""
    Xq = torch.zeros_like(X)
    for b in range(0, X.shape[1], 16):
        cols = slice(b, b + 16)
        aim = X[:, cols] + X[:, :b] @ U[:b, cols] if b else X[:, cols]
        Xq[:, cols] = quantise(b, aim)
        X[:, cols] -= Xq[:, cols]
    return Xq


def _stage_ldlq(target: Tensor, bits: int, moment: RotatedMoment, warm: int,
                overlap: int) -> Tuple[Tensor, Tensor, float]:
    """Quantises a rotated float64 matrix with error feedback: (packed, decoded values, scale).

    ``ldlq_feedback`` over the tile search, through the block LDL factor of the
    rotated input second moment Hr: that minimises the layer's expected output
    error tr(E Hr E^T) block by block (column blocks of 16, one tile wide).
    """
    m, k = target.shape
    rms = float(target.pow(2).mean().sqrt())
    table = decode_table().to(torch.float64)
    if rms == 0.0:
        packed, states, _ = quantize_targets(torch.zeros(m, k), bits, return_states=True, warm=warm, overlap=overlap)
        return packed, table[states.long()], 0.0
    scale0 = rms / TARGET_STD[bits]
    states = torch.empty(m, k, dtype=torch.int32)

    def tiles(b: int, aim: Tensor) -> Tensor:
        st, _ = _C_quant.zeb_quant_tiles_cpu(aim.to(torch.float32).contiguous(), bits, warm, overlap)
        states[:, b:b + 16] = st
        return table[st.long()]

    Xq = ldlq_feedback_(target / scale0, moment.U, tiles)
    packed = _C_quant.zeb_quant_pack_states_cpu(states, bits)
    # The scale of least output error tr((target - a Xq) Hr (target - a Xq)^T).
    den = moment.form(Xq)
    scale = moment.form(Xq, target) / den if den > 0 else scale0
    if not scale > 0:
        scale = scale0
    scale = float(torch.tensor(scale, dtype=torch.float32))
    return packed, Xq, scale


def input_scales(weight: Tensor, act_sq: Tensor) -> Tensor:
    """Per-input-channel scales s (geometric mean 1) that balance weights against activations.

    With the input multiplied by 1/s and the weight's columns by s, the
    quantiser's (nearly uniform) error e per weight adds an output error of
    power ~ e^2 sum_j(c_j s_j^2) sum_j(a_j / s_j^2), c_j = |W[:, j]|^2 and
    a_j = mean(x_j^2); s_j = (a_j / c_j)^(1/4) minimises it (Cauchy-Schwarz).
    """
    c = weight.detach().to(torch.float64).pow(2).sum(0)
    a = _channel_values(act_sq, c.numel(), f"act_sq must hold {c.numel()} finite non-negative numbers (mean "
                        "squared inputs)")
    return _balancing_scales(a.clamp_min(1e-6 * float(a.mean()) + 1e-30), c)


def output_scales(weight: Tensor, out_fisher: Tensor) -> Tensor:
    """Per-output-channel scales r (geometric mean 1) that spend a layer's precision where its output errors
    cost most.

    With the rows of the weight multiplied by r before the rotation and the output by 1/r after it, the
    quantiser's (nearly uniform) error e per weight becomes an error of power ~ e^2 sum_i(c_i r_i^2) / r_i^2
    in output i, c_i = |W[i, :]|^2; weighted by the Fisher information f_i of that output, the cost
    sum_i(f_i / r_i^2) sum_i(c_i r_i^2) is least at r_i = (f_i / c_i)^(1/4) (Cauchy-Schwarz).  The mean
    information is added to every channel's first: a channel the calibration text hardly uses may matter on
    other text, and the channels that carry far more than the mean keep most of what they gain.
    """
    c = weight.detach().to(torch.float64).pow(2).sum(1)
    f = _channel_values(out_fisher, c.numel(), f"out_fisher must hold {c.numel()} finite non-negative numbers "
                        "(one per output channel)")
    if not float(f.sum()) > 0:
        return torch.ones_like(c)
    return _balancing_scales(f + float(f.mean()), c)


def _channel_values(values: Tensor, n: int, message: str) -> Tensor:
    """``values`` as a float64 vector of n finite non-negative numbers; a ValueError with ``message`` if not."""
    v = torch.as_tensor(values, dtype=torch.float64).reshape(-1)
    if v.numel() != n or not bool(torch.isfinite(v).all()) or bool((v < 0).any()):
        raise ValueError(message)
    return v


def _balancing_scales(need: Tensor, energy: Tensor) -> Tensor:
    """(need / energy)^(1/4) per channel, normalised to geometric mean 1: the Cauchy-Schwarz optimum of
    ``input_scales`` and ``output_scales`` (the channels' weight energies floored against their mean)."""
    r = (need / energy.clamp_min(1e-6 * float(energy.mean()) + 1e-30)).pow(0.25)
    return r / r.log().mean().exp()


def rotation(w: Tensor, seed: int, act_sq: Optional[Tensor] = None,
             out_fisher: Optional[Tensor] = None) -> Tuple[Tensor, Tensor, Tensor, Tensor, Tensor]:
    """The frame ``quantize_linear`` quantises a float64 weight (m, k) in: ``(sv, su, meta_n, meta_m, rot)``, the
    sign vectors drawn from ``seed`` (carrying the input and output scales where ``act_sq`` or ``out_fisher``
    is given), the transforms' block tables and the rotated matrix H_m diag(1/su) W diag(1/sv) H_n, which
    makes W = diag(su) H_m rot H_n diag(sv)."""
    m, k = w.shape
    gen = torch.Generator().manual_seed(int(seed))
    sv, su = _signs(k, gen), _signs(m, gen)
    if act_sq is not None:
        sv = (sv.to(torch.float64) / input_scales(w, act_sq)).to(torch.float32)
    if out_fisher is not None:
        # the rows' energies as the rotation sees them, after the input scales
        r = output_scales(w / sv.to(torch.float64).abs()[None, :], out_fisher)
        su = (su.to(torch.float64) / r).to(torch.float32)
    meta_n, meta_m = hadamard_blocks(k), hadamard_blocks(m)
    rot = (w / su.to(torch.float64)[:, None]).div_(sv.to(torch.float64)[None, :])
    # hadamard_sides with one copy of the matrix beside it at a time (the rows in place, then the columns as
    # the rows of its transpose)
    blockdiag_hadamard_(rot, meta_n)
    columns = rot.t().contiguous()
    del rot
    blockdiag_hadamard_(columns, meta_m)
    return sv, su, meta_n, meta_m, columns.t().contiguous()


@dataclass
class RotatedMoment:
    """An input second moment in a layer's rotated frame, damped, as its block LDL factors: H = (U + I) D
    (U + I)^T with U strictly block-upper (``block_ldl_upper``) and D's diagonal blocks.  Error feedback needs
    U alone; the quadratic forms that weigh errors by H are made from the factors, so H itself is not kept."""

    U: Tensor
    D: Tensor

    ROWS = 512
    """Rows of a matrix ``form`` takes at once: its temporaries are then a few rows' worth."""

    def form(self, a: Tensor, b: Optional[Tensor] = None) -> float:
        """tr(a H b^T) for float64 matrices a and b (b = a unless given) of H's width."""
        nb, blk, _ = self.D.shape
        total = 0.0
        for r in range(0, a.shape[0], self.ROWS):
            pa = self._through_factor(a[r:r + self.ROWS])
            pb = pa if b is None else self._through_factor(b[r:r + self.ROWS])
            weighted = torch.einsum("rbi,bij->rbj", pa.view(-1, nb, blk), self.D)
            total += float((weighted.reshape(pa.shape) * pb).sum())
        return total

    def _through_factor(self, rows: Tensor) -> Tensor:
        return torch.addmm(rows, rows, self.U)


def rotated_moment(hessian: Tensor, sv: Tensor, damp: float, spend: bool = False) -> RotatedMoment:
    """The input second moment in the rotated frame of ``rotation`` (damped by ``damp`` times its mean
    diagonal), factored (``RotatedMoment``).  ``spend``: the caller hands the moment over, and a float64 one is
    worked on in its own memory rather than in a copy (for a wide layer, half a gigabyte less at once)."""
    k = sv.numel()
    H = torch.as_tensor(hessian, dtype=torch.float64)
    spend = spend or H is not hessian   # a converted copy is this function's own either way
    del hessian   # H alone holds it now (see quantize_linear)
    if H.shape != (k, k) or not bool(torch.isfinite(H).all()):
        raise ValueError(f"hessian must be a finite {k} x {k} matrix, got shape {tuple(H.shape)}")
    s = sv.to(torch.float64)
    Hr = H.mul_(s[:, None]) if spend and H.is_contiguous() else H * s[:, None]
    del H
    Hr.mul_(s[None, :])
    meta = hadamard_blocks(k)
    # H_n Hr H_n in Hr's own memory: the rows transformed, the matrix transposed in place, the rows again (so Hr
    # holds the transpose of the product, which the symmetrising takes as it is)
    blockdiag_hadamard_(Hr, meta)
    blockdiag_hadamard_(_transpose_square_(Hr), meta)
    _symmetrise_(Hr)
    Hr.diagonal().add_(damp * float(Hr.diagonal().mean()) + 1e-12)
    try:
        U, D = block_ldl_(Hr)
    except RuntimeError as e:  # not positive definite even after damping
        raise ValueError(f"hessian is not positive definite ({e}); raise damp") from e
    return RotatedMoment(U, D)


def quantize_linear(weight: Tensor, bits: int, residual_bits: Optional[int] = None, *, seed: int = 0,
                    act_sq: Optional[Tensor] = None, hessian: Optional[Tensor] = None, damp: float = DAMP,
                    out_fisher: Optional[Tensor] = None, warm: int = SEARCH_WARM,
                    overlap: int = SEARCH_OVERLAP, spend_hessian: bool = False
                    ) -> Tuple[TrellisLinear, Dict[str, float]]:
    """Quantises a float weight (out_features, in_features): ``layer, stats``, a ``TrellisLinear`` and what
    its error is.

    bits: 2..4 bits per weight of the first stage; residual_bits: 1..4 bits of
    an optional second stage that quantises the first stage's error.  ``seed``
    draws the sign vectors.  The layer computes ``x @ weight.T`` up to the
    quantisation error; ``stats`` holds its squared error (``sq_err``) and the
    relative one (``rel_mse``: error / sum of squares of the weight).

    act_sq: optional mean squared input per input channel (from calibration
    data).  The input sign vector then also carries 1/s (``input_scales``), so
    that channels with large inputs get proportionally smaller weight errors;
    without it the sign vectors are +-1.

    hessian: optional second moment of the inputs, E[x x^T] (in_features
    squared, from calibration data).  The tiles are then quantised column block
    by column block with error feedback (block LDL of the rotated moment, plus
    ``damp`` times its mean diagonal), which minimises the expected output
    error rather than the weight error; ``stats["rel_out"]`` is that error
    relative to E|W x|^2.  Not combined with act_sq.  ``spend_hessian``: the
    caller will not read the moment again, and it is overwritten where it lies
    (a float64 one) rather than copied.

    out_fisher: optional Fisher information of each output channel (E[g_i^2],
    ``pipeline.fisher``).  The output sign vector then also carries 1/r
    (``output_scales``), so that the channels whose errors move the model's
    outputs most get proportionally smaller errors; combines with either of the above.

    warm, overlap: the search's windows (targets of warm-up before each
    tile's open search; states searched again on each side of its seam):
    a wider overlap lowers the error a little for proportionally more search time.

    Refuses non-finite weights, shapes the kernels do not take (out % 32,
    in % 64) and bit widths outside the ranges.  An all-zero weight gives a
    layer that computes zeros (wscale 0).
    """
    _check_bits(bits, 2, "bits")
    if residual_bits is not None:
        _check_bits(residual_bits, 1, "residual_bits")
    weight = torch.as_tensor(weight)
    if weight.dim() != 2:
        raise ValueError(f"weight must be 2-D (out_features, in_features), got shape {tuple(weight.shape)}")
    if not weight.is_floating_point():
        raise ValueError(f"weight must be a floating-point tensor, got {weight.dtype}")
    m, k = weight.shape
    check_shape(m, k, "weight")
    _check_finite(weight, "weight")
    w = weight.detach().to(torch.float64).cpu()

    if act_sq is not None and hessian is not None:
        raise ValueError("act_sq and hessian are alternatives; give one")
    sv, su, meta_n, meta_m, rot = rotation(w, seed, act_sq, out_fisher)
    total = float(w.pow(2).sum())
    del w   # the rotated matrix is all that is needed of it now

    fed = hessian is not None
    if fed:
        # handed over rather than kept: where the caller keeps no reference either, the moment (for a wide layer
        # half a gigabyte of float64) is freed once its rotation is made
        given, hessian = [hessian], None
        moment = rotated_moment(given.pop(), sv, damp, spend=spend_hessian)
        packed, v, wscale = _stage_ldlq(rot, bits, moment, warm, overlap)
        err = float((rot - wscale * v).pow(2).sum())
    else:
        packed, v, wscale, err = _stage(rot, bits, warm, overlap)
    packed2, inv_resid_scale2 = None, 0.0
    if residual_bits is not None:
        resid = rot - wscale * v
        if fed:
            packed2, v2, scale2 = _stage_ldlq(resid, residual_bits, moment, warm, overlap)
            err = float((resid - scale2 * v2).pow(2).sum())
        else:
            packed2, _, scale2, err = _stage(resid, residual_bits, warm, overlap)
        # The operators need a non-zero ratio whenever a second stage is present.
        inv_resid_scale2 = scale2 / wscale if wscale != 0.0 and scale2 != 0.0 else 1.0
        if wscale == 0.0:
            err = 0.0
    layer = TrellisLinear.from_packed(packed, sv, su, wscale, blocks_n_meta=meta_n, blocks_m_meta=meta_m,
                                      trellis_packed2=packed2, inv_resid_scale2=inv_resid_scale2)
    stats = {"sq_err": err, "rel_mse": err / total if total > 0 else 0.0}
    if fed:
        dw = layer.rotated_weight(torch.float64) - rot
        sig = moment.form(rot)
        stats["rel_out"] = moment.form(dw) / sig if sig > 0 else 0.0
    return layer, stats


Quantizer = Callable[..., Tuple[torch.nn.Module, Dict[str, float]]]
"""What turns a weight into a quantised layer: called as ``quantize_linear`` is (the weight, bits, residual
bits and its keywords), it returns the layer and its stats.  The layer has the scale vectors ``sv`` and
``su``, a ``bias`` that may be set and ``dequantize()``, as a ``TrellisLinear`` has."""


def quantize_many(weights: Iterable[Tuple[str, Tensor]], bits: int, residual_bits: Optional[int] = None, *,
                  seed: int = 0, progress: bool = True, total: Optional[int] = None,
                  act_sq: Optional[Mapping[str, Tensor]] = None, hessian: Optional[Mapping[str, Tensor]] = None,
                  damp: float = DAMP, overlap: int = SEARCH_OVERLAP,
                  out_fisher: Optional[Dict[str, Tensor]] = None,
                  on_done: Optional[Callable[[str, TrellisLinear, Dict[str, float]], None]] = None,
                  bits_per_layer: Optional[Mapping[str, int]] = None,
                  quantizer: Quantizer = quantize_linear, seeds: Optional[Mapping[str, int]] = None
                  ) -> Dict[str, Tuple[TrellisLinear, Dict[str, float]]]:
    """Quantises named weights one after another, with a progress bar (tqdm) over weights: ``{name: (layer,
    stats)}``, as ``quantize_linear`` gives them.

    Each weight gets its own seed (``seed`` + its index), or the one ``seeds`` gives it (layers that must share
    their sign vectors get one seed).  ``act_sq`` maps names
    to mean squared inputs, ``hessian`` to input second moments; ``damp`` and
    ``overlap`` are passed on (see ``quantize_linear``), ``out_fisher`` maps names to their output channels'
    Fisher information.  ``on_done(name, layer, stats)`` is called after each one.
    ``bits_per_layer`` maps names to their own bits (the others take ``bits``).  ``quantizer``: what
    quantises each weight.
    """
    out: Dict[str, Tuple[TrellisLinear, Dict[str, float]]] = {}
    # an iterator is taken one weight at a time (each may be made float32 only when its turn comes)
    items = weights if total is not None else list(weights)
    mixed = bool(bits_per_layer) and set(bits_per_layer.values()) != {bits}
    bar = tqdm(items, total=total if total is not None else len(items), disable=not progress, unit="matrix",
               desc=("quantising at mixed R" if mixed else f"quantising at R={bits}") +
               (f"+{residual_bits}" if residual_bits else ""))
    for i, (name, w) in enumerate(bar):
        bar.set_postfix_str(name, refresh=False)
        own = seed + i if seeds is None or name not in seeds else seeds[name]
        layer, stats = quantizer(w, (bits_per_layer or {}).get(name, bits), residual_bits, seed=own,
                                 act_sq=None if act_sq is None else act_sq[name],
                                 hessian=None if hessian is None else hessian[name], damp=damp, overlap=overlap,
                                 out_fisher=None if out_fisher is None else out_fisher.get(name))
        out[name] = layer, stats
        if on_done is not None:
            on_done(name, layer, stats)
    return out
