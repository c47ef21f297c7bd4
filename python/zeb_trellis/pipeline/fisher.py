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
from typing import Callable, Dict, Sequence

import torch
from torch import Tensor, nn
from tqdm.auto import tqdm

from ..sampling import draw_by_mass
from .adapter import BlockStack, ModelAdapter
from .fitting import evaluating
from .moments import windows


@dataclass
class OutputFisher:
    """Per layer name: ``channels`` E[g_i^2] per output channel (float64 (out,)), per token measured (a token
    the layer does not take, one not routed to an expert, adds zero), and ``input_power`` E|x|^2, the mean
    squared norm of the input rows the layer took (an expert's: of the tokens routed to it).  A layer the model
    never called has zero channels and power."""

    channels: Dict[str, Tensor]
    input_power: Dict[str, float]


def output_fisher(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, seed: int = 0,
                  progress: bool = False) -> OutputFisher:
    """E[g_i^2] of every layer's output channels and E|x|^2 of its inputs, over ``ids`` run through the
    (unquantised) model in windows of ``window``; ``seed`` draws the sampled tokens."""
    mods = dict(adapter.layers())
    power = {n: 0.0 for n in mods}
    rows = {n: 0 for n in mods}
    sums = {n: torch.zeros(m.out_features, dtype=torch.float64) for n, m in mods.items()}
    gen = torch.Generator().manual_seed(seed)

    def hook(name: str, mod: nn.Module):
        def take(_mod, inp, out: Tensor) -> None:
            if not out.requires_grad:
                return   # a run without gradients (the first pass block by block) measures nothing

            def grad(g: Tensor) -> None:
                sums[name] += g.detach().double().reshape(-1, g.shape[-1]).pow(2).sum(0)
            power[name] += float(inp[0].detach().double().pow(2).sum())
            rows[name] += inp[0].numel() // inp[0].shape[-1]
            out.register_hook(grad)
        return mod.register_forward_hook(take)

    def loss_of(out: Tensor) -> Tensor:
        if adapter.kind == "logits":
            probs = torch.softmax(out.detach().double(), -1)
            drawn = draw_by_mass(probs, torch.rand(probs.shape[0], 1, generator=gen, dtype=probs.dtype))
            return torch.nn.functional.cross_entropy(out.float(), drawn, reduction="sum")
        r = torch.randn(out.shape, generator=gen, dtype=torch.float32)
        return (out.float() * r).sum() / out.shape[-1] ** 0.5

    stack = adapter.blocks
    by_blocks = stack is not None and stack.head is not None and adapter.kind == "logits"
    hooks = [hook(n, m) for n, m in mods.items()]
    tokens = 0
    try:
        with evaluating(adapter.module), adapter.leaf_inputs():
            for chunk in tqdm(windows(ids, window), disable=not progress, desc="output fisher", unit="window"):
                if by_blocks:
                    _backward_by_blocks(stack, chunk, loss_of)
                else:
                    with torch.enable_grad():
                        loss_of(adapter.output(chunk)).backward()
                tokens += chunk.numel()
    finally:
        for h in hooks:
            h.remove()
    if not tokens:
        raise ValueError("output fisher: no calibration tokens")
    return OutputFisher({n: s / tokens for n, s in sums.items()}, {n: p / max(rows[n], 1) for n, p in power.items()})


def _backward_by_blocks(stack: BlockStack, chunk: Tensor, loss_of: Callable[[Tensor], Tensor]) -> None:
    """The backward of ``loss_of(logits)`` for one window, a block at a time: the blocks' inputs are kept from
    a pass without gradients, and each block runs again with them while its outputs' gradient goes through
    it, so that only one block's activations are held at once, however many blocks the model has."""
    with torch.no_grad():
        xs = [stack.embed(chunk).float()[None]]
        for i in range(stack.count):
            xs.append(stack.run(i, xs[-1]))
    with torch.enable_grad():
        x = xs[-1].requires_grad_(True)
        loss_of(stack.head(x)[0]).backward()
        for i in reversed(range(stack.count)):
            g, x = x.grad, xs[i].requires_grad_(True)
            stack.run(i, x).backward(g)
