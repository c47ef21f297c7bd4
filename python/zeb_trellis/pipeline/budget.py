"""A bit budget: bits per weight chosen per projection from measured sensitivity.

``sensitivity`` measures how much each projection's weights matter to the
model's next-token distributions: with g the gradient of the log-likelihood of
a token sampled from the model's own distribution with respect to the
projection's output, E[g g^T] is the Fisher information of that output, and an
output error of variance s2 per element raises the expected KL by about
``s2/2 * E|g|^2``.  The quantiser's error is nearly white in the weights: a
relative squared error e adds about ``e * mean(W^2) * |x|^2`` per output
element, so a projection quantised at R bits raises the KL by about
``rel_error(R) * sensitivity``, ``sensitivity = mean(W^2) * E|x|^2 * E|g|^2 / 2``.

``allocate_bits`` then spends the budget where it buys the most: every
projection starts at 2 bits and upgrades (2 -> 3 -> 4, then a second stage of
1, 2 or 3 bits that quantises the first one's error: ``WIDTHS``) are taken in
order of KL saved per stored bit while they fit.  A few projections can matter
far more than the rest (one of SmolLM2's down projections carries most of the
model's sensitivity), and their second stage costs little of the budget.  The
cost counts every stored bit of a projection: the packed words (R per weight,
and R2 of a second stage) and its fp32 scale vectors and scales.
"""

from __future__ import annotations

from typing import Dict, Mapping, Optional, Sequence, Tuple

import torch
from torch import Tensor, nn

from .adapter import ModelAdapter
from .moments import windows

WIDTHS: Dict[int, Tuple[int, Optional[int]]] = {2: (2, None), 3: (3, None), 4: (4, None), 5: (4, 1), 6: (4, 2),
                                               7: (4, 3)}
"""The widths a budget chooses from, in bits per weight: (bits of the first stage, of the second or None)."""

MAX_BUDGET = float(max(WIDTHS))
"""The largest budget: every layer at the widest width a budget chooses."""

REL_ERROR: Dict[int, float] = {2: 0.0701, 3: 0.0180, 4: 0.00468, 5: 0.00130, 6: 0.000353, 7: 0.000109}
"""Relative squared error of the quantiser per width (iid Gaussian weights, the default settings)."""


def stored_bits(m: int, k: int, bits: int, residual_bits: Optional[int] = None) -> int:
    """Bits a quantised m x k projection stores: packed words of both stages, fp32 sv (k) and su (m), the
    fp32 scale (and the second stage's)."""
    return m * k * (bits + (residual_bits or 0)) + 32 * (m + k + 1 + (residual_bits is not None))


def bits_per_weight(shapes: Mapping[str, Tuple[int, int]], bits: Mapping[str, int],
                    residual_bits: Optional[Mapping[str, Optional[int]]] = None) -> float:
    """Average stored bits per weight over the projections ``shapes`` (name -> (out, in)) at ``bits`` (of the
    first stage) and ``residual_bits`` (of the second, where a layer has one)."""
    residual_bits = residual_bits or {}
    total = sum(stored_bits(m, k, bits[n], residual_bits.get(n)) for n, (m, k) in shapes.items())
    return total / sum(m * k for m, k in shapes.values())


def width_bits_per_weight(shapes: Mapping[str, Tuple[int, int]], widths: Mapping[str, int]) -> float:
    """``bits_per_weight`` of projections at ``WIDTHS``."""
    return bits_per_weight(shapes, {n: WIDTHS[w][0] for n, w in widths.items()},
                           {n: WIDTHS[w][1] for n, w in widths.items()})


def projection_shapes(adapter: ModelAdapter) -> Dict[str, Tuple[int, int]]:
    """(out, in) of every layer the adapter quantises, quantised or not: what ``allocate_bits`` and
    ``bits_per_weight`` take."""
    return {n: (m.out_features, m.in_features) for n, m in adapter.layers()}


def sensitivity(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, seed: int = 0,
                progress: bool = False) -> Dict[str, float]:
    """``mean(W^2) * E|x|^2 * E|g|^2 / 2`` of every layer of the (unquantised) model over ``ids``, per token
    (see the module's text): the expected rise in KL per unit of relative weight error when only that
    layer is quantised.

    A model of hidden states (an encoder) has no distribution to sample from: g is then the gradient of a
    random projection of the last hidden states, so the measure ranks layers by the squared error they
    add to those states."""
    mods = dict(adapter.layers())
    power = {n: 0.0 for n in mods}
    fisher = {n: 0.0 for n in mods}
    gen = torch.Generator().manual_seed(seed)

    def hook(name: str, mod: nn.Module):
        def take(_mod, inp, out: Tensor) -> None:
            power[name] += float(inp[0].detach().double().pow(2).sum())

            def grad(g: Tensor) -> None:
                fisher[name] += float(g.double().pow(2).sum())
            if out.requires_grad:
                out.register_hook(grad)
        return mod.register_forward_hook(take)

    from tqdm.auto import tqdm

    hooks = [hook(n, m) for n, m in mods.items()]
    tokens = 0
    was_training = adapter.module.training
    adapter.module.eval()
    try:
        with adapter.leaf_inputs():
            for chunk in tqdm(windows(ids, window), disable=not progress, desc="sensitivity", unit="window"):
                with torch.enable_grad():
                    out = adapter.output(chunk)
                    if adapter.kind == "logits":
                        probs = torch.softmax(out.detach().double(), -1)
                        drawn = torch.multinomial(probs, 1, generator=gen)[:, 0]
                        loss = torch.nn.functional.cross_entropy(out.float(), drawn, reduction="sum")
                    else:
                        r = torch.randn(out.shape, generator=gen, dtype=torch.float32)
                        loss = (out.float() * r).sum() / out.shape[-1] ** 0.5
                    loss.backward()
                tokens += chunk.numel()
    finally:
        for h in hooks:
            h.remove()
        adapter.module.train(was_training)
    if not tokens:
        raise ValueError("sensitivity: no calibration tokens")
    return {n: float(mods[n].weight.detach().double().pow(2).mean()) * power[n] / tokens * fisher[n] / tokens / 2
            for n in mods}


def allocate_bits(shapes: Mapping[str, Tuple[int, int]], sens: Mapping[str, float], budget: float,
                  choices: Sequence[int] = tuple(WIDTHS)) -> Dict[str, int]:
    """Widths per projection (``WIDTHS``), from ``choices``, whose average stored bits per weight
    (``width_bits_per_weight``) is at most ``budget`` and whose expected KL rise ``sum rel_error(width) *
    sens`` the greedy upgrades minimise; no further single upgrade fits in what is left."""
    choices = sorted(choices)
    weights = sum(m * k for m, k in shapes.values())
    widths = {n: choices[0] for n in shapes}
    least = width_bits_per_weight(shapes, widths)
    if not least <= budget:
        raise ValueError(f"a budget of {budget} bits per weight is below the {least:.4f} that {choices[0]}-bit "
                         f"projections store (packed words and scale vectors)")

    def cost(m: int, k: int, w: int) -> int:
        return stored_bits(m, k, *WIDTHS[w])

    room = budget * weights - sum(cost(m, k, widths[n]) for n, (m, k) in shapes.items())
    while True:
        best, best_gain = None, -1.0
        for n, (m, k) in shapes.items():
            i = choices.index(widths[n])
            if i + 1 == len(choices):
                continue
            nxt = choices[i + 1]
            extra = cost(m, k, nxt) - cost(m, k, widths[n])
            if extra > room:
                continue
            gain = float(sens[n]) * (REL_ERROR[widths[n]] - REL_ERROR[nxt]) / extra
            if gain > best_gain:
                best, best_gain = n, gain
        if best is None:
            return widths
        m, k = shapes[best]
        nxt = choices[choices.index(widths[best]) + 1]
        room -= cost(m, k, nxt) - cost(m, k, widths[best])
        widths[best] = nxt
