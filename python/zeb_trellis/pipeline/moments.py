"""Second moments of each linear layer's inputs on calibration text, for the quantiser's calibrated modes."""

from __future__ import annotations

from typing import Dict, List, Sequence

import torch
from torch import Tensor
from tqdm.auto import tqdm

from .adapter import ModelAdapter
from .fitting import evaluating


def windows(ids: Sequence[int], window: int) -> List[Tensor]:
    """The token ids cut into windows of ``window`` tokens (the last one shorter)."""
    if window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    ids = torch.as_tensor(ids, dtype=torch.long).reshape(-1)
    return [ids[s:s + window] for s in range(0, ids.numel(), window)]


@torch.no_grad()
def input_second_moments(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, *, diagonal: bool = False,
                         progress: bool = False) -> Dict[str, Tensor]:
    """E[x x^T] of each layer's input rows (float64 (in, in), by name) while ``ids`` run through the model in
    windows of ``window`` tokens; with ``diagonal``, only its diagonal E[x^2] (in,).

    Layers that read the same tensor (q, k and v; gate and up) share one sum.  A layer the model never
    called (an unused head, say) gets no entry.
    """
    sums: Dict[str, Tensor] = {}
    counts: Dict[str, int] = {}
    owner: Dict[str, str] = {}
    last: list = [None, None]   # the input tensor the previous hook saw, and the layer that summed it

    def hook(name: str):
        def take(_mod, inp, _out) -> None:
            x = inp[0]
            if x is last[0]:
                owner[name] = last[1]
                return
            last[0], last[1] = x, name
            owner[name] = name
            rows = x.detach().reshape(-1, x.shape[-1]).float()
            # one window's sum in float32 (a few hundred terms per entry), the running sum in float64
            part = rows.pow(2).sum(0) if diagonal else rows.t() @ rows
            sums[name] = sums.get(name, 0) + part.double()
            counts[name] = counts.get(name, 0) + rows.shape[0]
        return take

    handles = [mod.register_forward_hook(hook(name)) for name, mod in adapter.layers()]
    try:
        with evaluating(adapter.module):
            for chunk in tqdm(windows(ids, window), disable=not progress, desc="calibration", unit="window"):
                adapter.run(chunk)
                last[0] = None
    finally:
        for h in handles:
            h.remove()
        last[0] = None
    return {name: sums[owner[name]] / counts[owner[name]] for name, _ in adapter.layers() if name in owner}
