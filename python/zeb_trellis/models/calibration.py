"""Statistics of the projections' inputs on calibration text, for the quantiser's calibrated modes."""

from __future__ import annotations

from typing import Callable, Dict, Sequence

import torch
from torch import Tensor

from .decoder import Decoder


@torch.no_grad()
def _feed_inputs(model: Decoder, ids: Sequence[int], window: int, names: Sequence[str],
                 take: Callable[[str, Tensor], None], progress: bool = False) -> int:
    """Runs ``ids`` through the model in windows, passing each named projection's input rows (float32,
    (tokens, in_features)) to ``take(name, x)``; returns the number of tokens."""
    mods = dict(model.linear_layers())
    hooks = [mods[name].register_forward_hook(
        lambda _mod, inp, _out, name=name: take(name, inp[0].detach().float().reshape(-1, inp[0].shape[-1])))
        for name in names]
    from tqdm.auto import tqdm

    count = 0
    try:
        for start in tqdm(range(0, len(ids), window), disable=not progress, desc="calibration", unit="window"):
            chunk = torch.tensor(list(ids[start:start + window]))
            if model.max_seq < chunk.numel():
                model.setup_cache(chunk.numel(), 1)
            # The head's product is a fifth of a small model's work and nothing here needs its rows.
            model(chunk[None], torch.arange(chunk.numel()), last_only=True)
            count += chunk.numel()
    finally:
        for h in hooks:
            h.remove()
    return count


def calibrate(model: Decoder, ids: Sequence[int], window: int = 256, progress: bool = False) -> Dict[str, Tensor]:
    """Mean squared input of every projection's input channels over ``ids`` (float64, by layer name)."""
    sums: Dict[str, Tensor] = {}

    def take(name: str, x: Tensor) -> None:
        sums[name] = sums.get(name, 0) + x.double().pow(2).sum(0)

    count = _feed_inputs(model, ids, window, [n for n, _ in model.linear_layers()], take, progress)
    return {k: v / count for k, v in sums.items()}


def calibrate_hessians(model: Decoder, ids: Sequence[int], window: int = 256,
                       progress: bool = False) -> Dict[str, Tensor]:
    """Second moment E[x x^T] of every projection's input over ``ids`` (float64, by layer name).

    q, k and v share one input (and one matrix), as do gate and up.
    """
    owners = {"q_proj": "q_proj", "k_proj": "q_proj", "v_proj": "q_proj", "o_proj": "o_proj",
              "gate_proj": "gate_proj", "up_proj": "gate_proj", "down_proj": "down_proj"}
    sums: Dict[str, Tensor] = {}

    def take(name: str, x: Tensor) -> None:
        # One window's product in float32 (a few hundred terms per entry, twice the speed of float64),
        # the running sum over windows in float64.
        sums[name] = sums.get(name, 0) + (x.t() @ x).double()

    own = [n for n, _ in model.linear_layers() if owners[n.rsplit(".", 1)[1]] == n.rsplit(".", 1)[1]]
    count = _feed_inputs(model, ids, window, own, take, progress)
    out = {}
    for name, _ in model.linear_layers():
        layer, proj = name.rsplit(".", 1)
        out[name] = sums[f"{layer}.{owners[proj]}"] / count
    return out
