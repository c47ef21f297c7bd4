"""A bit budget: bits per weight chosen per projection from measured sensitivity.

``sensitivity_from`` says how much each projection's weights matter to the
model's next-token distributions: with g the gradient of the log-likelihood of
a token sampled from the model's own distribution with respect to the
projection's output (``fisher.output_fisher``), an output error of variance s2
per element raises the expected KL by about ``s2/2 * E|g|^2``.  The
quantiser's error is nearly white in the weights: a relative squared error e
adds about ``e * mean(W^2) * |x|^2`` per output element, so a projection quantised at R bits raises the KL by about
``REL_ERROR[R] * sensitivity`` (``quant.REL_ERROR``), ``sensitivity = mean(W^2) * E|x|^2 * E|g|^2 / 2``.

``allocate_bits`` then spends the budget where it buys the most: every
projection starts at 2 bits and upgrades (2 -> 3, 3 -> 4) are taken in order of
KL saved per stored bit while they fit.  The cost counts every stored bit of a
projection: the packed words (R per weight) and its fp32 scale vectors and scale.
"""

from __future__ import annotations

from typing import Dict, Mapping, Optional, Sequence, Tuple

from ..quant import REL_ERROR
from .adapter import ModelAdapter
from .fisher import OutputFisher


def stored_bits(m: int, k: int, bits: int, residual_bits: Optional[int] = None) -> int:
    """Bits a quantised m x k projection stores: packed words (of a second stage too), fp32 sv (k) and su
    (m), the fp32 scale (and the second stage's)."""
    return m * k * (bits + (residual_bits or 0)) + 32 * (m + k + 1 + (residual_bits is not None))


def bits_per_weight(shapes: Mapping[str, Tuple[int, int]], bits: Mapping[str, int],
                    residual_bits: Optional[Mapping[str, Optional[int]]] = None) -> float:
    """Average stored bits per weight over the projections ``shapes`` (name -> (out, in)) at ``bits``, with
    the second stages of ``residual_bits`` (name -> bits, where a layer has one)."""
    residual_bits = residual_bits or {}
    total = sum(stored_bits(m, k, bits[n], residual_bits.get(n)) for n, (m, k) in shapes.items())
    return total / sum(m * k for m, k in shapes.values())


def projection_shapes(adapter: ModelAdapter) -> Dict[str, Tuple[int, int]]:
    """(out, in) of every layer the adapter quantises, quantised or not: what ``allocate_bits`` and
    ``bits_per_weight`` take."""
    return {n: (m.out_features, m.in_features) for n, m in adapter.layers()}


def sensitivity_from(adapter: ModelAdapter, fisher: OutputFisher) -> Dict[str, float]:
    """``mean(W^2) * E|x|^2 * E|g|^2 / 2`` of every layer of the (unquantised) model, per token (see the
    module's text), from its ``output_fisher``: the expected rise in KL per unit of relative weight error when
    only that layer is quantised.  |x|^2 is that of the rows the layer takes and |g|^2 counts every token, so an
    expert's sensitivity goes with the share of tokens routed to it (the product of two per-token means would
    count that share twice)."""
    return {n: float(m.weight.detach().double().pow(2).mean()) * fisher.input_power[n] *
            float(fisher.channels[n].sum()) / 2 for n, m in adapter.layers()}


def allocate_bits(shapes: Mapping[str, Tuple[int, int]], sens: Mapping[str, float], budget: float,
                  choices: Sequence[int] = (2, 3, 4), together: Sequence[Sequence[str]] = ()) -> Dict[str, int]:
    """Bits per projection, from ``choices``, whose average stored bits per weight (``bits_per_weight``) is
    at most ``budget`` and whose expected KL rise ``sum REL_ERROR[R] * sens`` the greedy upgrades minimise;
    no further single upgrade fits in what is left.  The projections of each ``together`` group (the experts of
    one fused block and kind, which hold one width) take one width: they are upgraded as one."""
    choices = sorted(choices)
    weights = sum(m * k for m, k in shapes.values())
    bits = {n: choices[0] for n in shapes}
    least = bits_per_weight(shapes, bits)
    if not least <= budget:
        raise ValueError(f"a budget of {budget} bits per weight is below the {least:.4f} that {choices[0]}-bit "
                         f"projections store (packed words and scale vectors)")
    grouped = {n for group in together for n in group}
    units = [[n for n in group if n in shapes] for group in together] + [[n] for n in shapes if n not in grouped]
    units = [u for u in units if u]
    size = [sum(shapes[n][0] * shapes[n][1] for n in u) for u in units]
    weight = [sum(float(sens[n]) for n in u) for u in units]
    room = budget * weights - sum(stored_bits(m, k, bits[n]) for n, (m, k) in shapes.items())
    while True:
        best, best_gain = None, -1.0
        for j, unit in enumerate(units):
            now = bits[unit[0]]
            i = choices.index(now)
            if i + 1 == len(choices):
                continue
            nxt = choices[i + 1]
            cost = size[j] * (nxt - now)
            if cost > room:
                continue
            gain = weight[j] * (REL_ERROR[now] - REL_ERROR[nxt]) / cost
            if gain > best_gain:
                best, best_gain = j, gain
        if best is None:
            return bits
        now = bits[units[best][0]]
        nxt = choices[choices.index(now) + 1]
        room -= size[best] * (nxt - now)
        for n in units[best]:
            bits[n] = nxt
