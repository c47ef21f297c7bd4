"""The Fisher information of each linear layer's outputs, measured on calibration text.

With g the gradient of the log-likelihood of a token drawn from the model's
own next-token distribution with respect to a layer's output, E[g_i^2] says how
much an error in output channel i moves the distributions: a small error of
variance s2 there raises the expected KL by about ``s2/2 * E[g_i^2]``.  The bit
budget ranks layers by its sum; the quantiser spends a layer's precision
across its output channels by it.

A model of hidden states (an encoder) has no distribution to draw from: g is
then the gradient of a random projection of the last hidden states, which
weighs the squared error the layers add to those states.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Sequence

import torch
from torch import Tensor, nn
from tqdm.auto import tqdm

from .adapter import ModelAdapter
from .fitting import evaluating
from .moments import windows


@dataclass
class OutputFisher:
    """Per layer name: ``channels`` E[g_i^2] per output channel (float64 (out,)) and ``input_power`` E|x|^2
    (the mean squared norm of an input row), both per token measured.  A layer the model never called has
    zero channels and power."""

    channels: Dict[str, Tensor]
    input_power: Dict[str, float]


def output_fisher(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, seed: int = 0,
                  progress: bool = False) -> OutputFisher:
    """E[g_i^2] of every layer's output channels and E|x|^2 of its inputs, over ``ids`` run through the
    (unquantised) model in windows of ``window``; ``seed`` draws the sampled tokens."""
    mods = dict(adapter.layers())
    power = {n: 0.0 for n in mods}
    sums = {n: torch.zeros(m.out_features, dtype=torch.float64) for n, m in mods.items()}
    gen = torch.Generator().manual_seed(seed)

    def hook(name: str, mod: nn.Module):
        def take(_mod, inp, out: Tensor) -> None:
            power[name] += float(inp[0].detach().double().pow(2).sum())

            def grad(g: Tensor) -> None:
                sums[name] += g.detach().double().reshape(-1, g.shape[-1]).pow(2).sum(0)
            if out.requires_grad:
                out.register_hook(grad)
        return mod.register_forward_hook(take)

    hooks = [hook(n, m) for n, m in mods.items()]
    tokens = 0
    try:
        with evaluating(adapter.module), adapter.leaf_inputs():
            for chunk in tqdm(windows(ids, window), disable=not progress, desc="output fisher", unit="window"):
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
    if not tokens:
        raise ValueError("output fisher: no calibration tokens")
    return OutputFisher({n: s / tokens for n, s in sums.items()}, {n: p / tokens for n, p in power.items()})
