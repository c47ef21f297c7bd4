"""A ``transformers`` model's decoder or encoder layers as a ``BlockStack``.

The blocks are the ``nn.ModuleList`` of one class that holds most of the layers to quantise.  A block's
call takes more than the hidden states (masks, rotary tables, positions, and in models that mix sliding
and full attention a mask of its own kind), and those depend only on the window's length: one run of
the whole model per length records every block's call, and ``run`` repeats it on other hidden states.
Nothing here assumes a family.  Models whose blocks are not simply chained (something runs between
them) are found out by running the chain once against the model's own run, and get no stack.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple

import torch
from torch import Tensor, nn

from ...pipeline.adapter import BlockStack, norm_weights
from ...pipeline.fitting import evaluating


class _Reached(Exception):
    """Ends a run at the first block, whose input was all it was for."""


Call = Tuple[tuple, dict]
"""A block's arguments after the hidden states: (positional, keyword)."""

PROBE_TOKENS = 8
"""Length of the window that checks the chain and finds each block's groups."""


def _block_list(model: nn.Module, names: Sequence[str]) -> Optional[Tuple[str, nn.ModuleList]]:
    best = None
    for prefix, mod in model.named_modules():
        if not isinstance(mod, nn.ModuleList) or not len(mod) or len({type(b) for b in mod}) != 1:
            continue
        held = sum(n.startswith(prefix + ".") for n in names)
        if held and (best is None or held > best[0]):
            best = (held, prefix, mod)
    return None if best is None else (best[1], best[2])


def _split(args: tuple, kwargs: dict) -> Tuple[Tensor, Call]:
    if args:
        return args[0], (tuple(args[1:]), dict(kwargs))
    kwargs = dict(kwargs)
    return kwargs.pop("hidden_states"), ((), kwargs)


def _hidden(out) -> Tensor:
    return out[0] if isinstance(out, (tuple, list)) else out


def transformers_blocks(model: nn.Module, names: Sequence[str]) -> Optional[BlockStack]:
    """The stack of ``model``'s blocks (``names``: the layers to quantise), or None when it has no list of
    blocks holding them or its blocks do not chain."""
    found = _block_list(model, names)
    if found is None:
        return None
    prefix, blocks = found
    calls: Dict[int, List[Call]] = {}

    def record(ids: Tensor, whole: bool = True) -> List[Tensor]:
        """Runs the model on one window (up to the first block unless ``whole``); keeps each block's call for
        the window's length, returns each block's input hidden states (1, T, dim)."""
        inputs: List[Tensor] = []
        kept: List[Call] = []

        def take(_m, args, kwargs) -> None:
            x, call = _split(args, kwargs)
            inputs.append(x.detach())
            kept.append(call)
            if not whole:
                raise _Reached

        handles = [b.register_forward_pre_hook(take, with_kwargs=True) for b in (blocks if whole else blocks[:1])]
        try:
            with torch.no_grad():
                model(input_ids=ids.reshape(1, -1), use_cache=False)
        except _Reached:
            pass
        finally:
            for h in handles:
                h.remove()
        if whole:
            if len(kept) != len(blocks):
                raise ValueError(f"the model called {len(kept)} of its {len(blocks)} blocks")
            calls.setdefault(ids.numel(), kept)
        return inputs

    def call_for(i: int, length: int) -> Call:
        if length not in calls:
            record(torch.zeros(length, dtype=torch.long))
        return calls[length][i]

    def run(i: int, x: Tensor) -> Tensor:
        rest, kwargs = call_for(i, x.shape[1])
        # row by row: the recorded masks and tables were made for one window
        return torch.cat([_hidden(blocks[i](x[b:b + 1], *rest, **kwargs)) for b in range(x.shape[0])])

    def embed(ids: Tensor) -> Tensor:
        return record(ids, whole=ids.numel() not in calls)[0][0]

    probe = torch.arange(PROBE_TOKENS) % max(1, model.get_input_embeddings().num_embeddings)
    with evaluating(model):
        try:
            inputs = record(probe)
            with torch.no_grad():
                for i in range(len(blocks) - 1):
                    if not torch.allclose(run(i, inputs[i]), inputs[i + 1], rtol=1e-4, atol=1e-5):
                        return None
        except Exception:   # whatever stops the replay (a model that needs more than ids, say) means no stack
            return None
    found_groups: Dict[int, List[List[str]]] = {}   # found when first asked for: most runs never ask

    def groups(i: int) -> List[List[str]]:
        if i not in found_groups:
            found_groups[i] = _groups(blocks[i], f"{prefix}.{i}", names, lambda: run(i, inputs[i]))
        return [list(g) for g in found_groups[i]]

    def norms(i: int) -> List[Tensor]:
        return [t for _, t in norm_weights(blocks[i])]

    return BlockStack(len(blocks), embed, run, groups, norms)


def _groups(block: nn.Module, prefix: str, names: Sequence[str], run) -> List[List[str]]:
    """The block's layers among ``names`` in groups that read one input tensor, in the order it calls them
    (layers it never called are left out)."""
    inputs: List[Tensor] = []   # held, so that the identity of each stays its own for the whole run
    groups: List[List[str]] = []
    ours = {n[len(prefix) + 1:]: n for n in names if n.startswith(prefix + ".")}

    def hook(name: str):
        def take(_m, inp, _out) -> None:
            x = inp[0]
            for j, seen in enumerate(inputs):
                if seen is x:
                    if name not in groups[j]:
                        groups[j].append(name)
                    return
            if any(name in g for g in groups):
                return
            inputs.append(x)
            groups.append([name])
        return take

    handles = [block.get_submodule(sub).register_forward_hook(hook(full)) for sub, full in ours.items()]
    try:
        with torch.no_grad():
            run()
    finally:
        for h in handles:
            h.remove()
    return groups
