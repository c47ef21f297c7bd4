"""Calibrated quantisation a block at a time, without fitting: each block's layers from the second moments of
their inputs in the model as quantised so far.

The calibration windows' hidden states are carried from block to block through the quantised blocks, so
only one block's moments are held at once (a mixture of experts holds a moment per expert: all of a model's
together fill gigabytes), and each block's layers are quantised for the inputs they will be given, errors of
the blocks before them included.
"""

from __future__ import annotations

from typing import Callable, Dict, Mapping, Optional, Sequence

import torch
from torch import Tensor
from tqdm.auto import tqdm

from .adapter import ModelAdapter
from .blockwise import NO_BLOCKS, KeepBlock, block_moments, embedded, run_in_place
from .fitting import evaluating, timed
from .moments import windows

QuantizeBlock = Callable[[Dict[str, int], Mapping[str, Tensor], Dict[str, int]], None]
"""Quantises the named layers at their bits from their moments and row counts (by name)."""


def quantize_in_sequence(adapter: ModelAdapter, ids: Sequence[int], bits: Mapping[str, int], window: int,
                         diagonal: bool, quantize_block: QuantizeBlock, seconds: Dict[str, float],
                         progress: bool = True, keep_block: Optional[KeepBlock] = None) -> Dict[str, int]:
    """Quantises the layers of ``bits`` block by block with ``quantize_block``, each block's from the moments
    (``diagonal``: the mean squares alone) of its inputs on ``ids`` in windows of ``window`` tokens, run
    through the blocks quantised before it.  Returns the rows each layer's moment averaged; adds the seconds of
    measuring and of carrying the windows on to ``seconds["calibration"]``; ``keep_block`` is given each block's
    layers when they are quantised."""
    stack = adapter.blocks
    if stack is None:
        raise ValueError(NO_BLOCKS)
    chunks = [c for c in windows(ids, window) if c.numel() == window] or [torch.as_tensor(ids[:window])]
    routed: Dict[str, int] = {}
    with evaluating(adapter.module, freeze=True):
        states = embedded(stack, chunks)
        for i in tqdm(range(stack.count), disable=not progress, desc="quantising block by block", unit="block"):
            names = [n for group in stack.groups(i) for n in group if n in bits]
            if names:
                layers = dict(adapter.layers())
                rows: Dict[str, int] = {}
                with timed(seconds, "calibration"):
                    moments = block_moments(stack, i, [(n, layers[n]) for n in names], states, diagonal, rows)
                quantize_block({n: bits[n] for n in names}, moments, rows)
                routed.update(rows)
                del moments
                if keep_block is not None:
                    done = dict(adapter.layers())
                    keep_block({n: done[n] for n in names})
            with timed(seconds, "calibration"):
                run_in_place(lambda x: stack.run(i, x), states)
    return routed


