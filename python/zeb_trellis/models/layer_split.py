"""A decoder split across the processes of a ``torch.distributed`` group by layers (a pipeline).

Process r keeps the consecutive decoder layers of its stage and drops the
others; after the last layer of each stage its process broadcasts the hidden
state (one fp32 vector a token) to every process.  The embedding, the final
norm and the output head run on every process, so all of them hold the same
logits and choose the same tokens, as in the row split of ``parallel``.

A stage runs its layers whole, with the kernels of one process (the native
step runs each stage from the hidden state it receives), and the hidden state
crosses a boundary in fp32 unchanged: the split model gives the single
process's logits bit for bit.  A token still passes through the stages
one after the other (one sequence keeps one process busy at a time), so this
split pays when the model does not fit one machine's memory, not for speed;
the row split shares each token's work and pays in speed when the exchange is
cheap against it.
"""

from __future__ import annotations

from typing import List, Optional, Sequence, Tuple

import torch
import torch.distributed as dist
from torch import Tensor, nn

from .decoder import Block, Decoder, Elsewhere
from .row_split import GROUPS, name_group
from .memory import meminfo_available


@torch.library.custom_op("zeb_trellis::stage_broadcast", mutates_args=(), device_types="cpu")
def stage_broadcast(x: Tensor, src: int, group_name: str) -> Tensor:
    """``x`` of process ``src`` (the group rank), on every process of the group: a blocking broadcast behind
    an operator of its own, so that a compiled step calls it like a kernel (as ``parallel.gather_rows``)."""
    out = x.detach().float().contiguous().clone()
    dist.broadcast(out, src=src, group=GROUPS[group_name])
    return out


@stage_broadcast.register_fake
def _(x, src, group_name):
    return torch.empty_like(x, dtype=torch.float32, memory_format=torch.contiguous_format)


class Handoff(nn.Module):
    """The end of a stage: the hidden state of the process that ran it, broadcast to all."""

    def __init__(self, src: int, group: Optional[dist.ProcessGroup]) -> None:
        super().__init__()
        self.src, self.group_name = src, name_group(group)

    def forward(self, x: Tensor) -> Tensor:
        return stage_broadcast(x, self.src, self.group_name).to(x.dtype)


def stage_sizes(n_layers: int, shares: Sequence[float]) -> List[int]:
    """Layers per process, consecutive and at least one each, in proportion to ``shares`` (for example each
    process's free memory): largest remainders, ties to the earlier process."""
    world = len(shares)
    if not 0 < world <= n_layers:
        raise ValueError(f"cannot split {n_layers} layers over {world} processes (at least one layer each)")
    if any(not s > 0 for s in shares):
        raise ValueError(f"every process needs a positive share, got {list(shares)}")
    total = float(sum(shares))
    # one layer each first, the rest by share
    ideal = [1 + (n_layers - world) * s / total for s in shares]
    sizes = [int(v) for v in ideal]
    order = sorted(range(world), key=lambda r: (-(ideal[r] - sizes[r]), r))
    for r in order[: n_layers - sum(sizes)]:
        sizes[r] += 1
    return sizes


def parse_stages(text: str, n_layers: int, world: int) -> List[int]:
    """``--layers-per-process`` (comma-separated counts, one per process, summing to the layer count)."""
    try:
        sizes = [int(v) for v in text.split(",")]
    except ValueError:
        raise ValueError(f"--layers-per-process: {text!r} is not a comma-separated list of layer counts") from None
    if len(sizes) != world or sum(sizes) != n_layers or min(sizes) < 1:
        raise ValueError(f"--layers-per-process: {text!r} must give {world} counts of at least 1 summing to "
                         f"{n_layers} (the model's layers)")
    return sizes


def available_memory() -> float:
    """This machine's available memory in bytes (``MemAvailable``), or 1 where it cannot be read, so that
    processes that cannot tell share the layers equally."""
    available = meminfo_available()
    return 1.0 if available is None else float(available)


def memory_shares(group: Optional[dist.ProcessGroup] = None) -> List[float]:
    """Every process's available memory, in rank order (processes on one machine report the same)."""
    shares: List[Optional[float]] = [None] * dist.get_world_size(group)
    dist.all_gather_object(shares, available_memory(), group=group)
    return [float(s) for s in shares]


def split_layers(decoder: Decoder, rank: int, sizes: Sequence[int],
                 group: Optional[dist.ProcessGroup] = None) -> Tuple[int, int]:
    """Splits ``decoder`` in place for process ``rank`` of ``len(sizes)``: it keeps layers [a, b) of its stage
    (``sizes[r]`` layers for process r, in order) and drops the others.  Every process calls it on the same
    model with the same sizes.  Returns (a, b)."""
    world = len(sizes)
    if not 0 <= rank < world:
        raise ValueError(f"rank {rank} is not one of {world} processes")
    if sum(sizes) != len(decoder.layers) or min(sizes) < 1:
        raise ValueError(f"stage sizes {list(sizes)} do not split {len(decoder.layers)} layers")
    ends = [sum(sizes[: r + 1]) for r in range(world)]
    mine = (ends[rank] - sizes[rank], ends[rank])
    missing = [i for i in range(*mine) if not isinstance(decoder.layers[i], Block)]
    if missing:
        raise ValueError(f"process {rank} runs layers {mine[0]}..{mine[1] - 1}, but layers {missing} were not read")
    for r, end in enumerate(ends):
        for i in range(end - sizes[r], end):
            if r != rank:
                decoder.layers[i] = Elsewhere(r)
        decoder.handoffs[end - 1] = Handoff(r, group)
    decoder.max_seq = 0   # the dropped layers' caches went with them
    if world > 1:
        # the first collectives of a process connect the ranks: not in a prompt's time
        for _ in range(2):
            stage_broadcast(torch.zeros(1), 0, name_group(group))
    return mine


def describe(decoder: Decoder, rank: int) -> str:
    """Which process holds which layers, for the progress line."""
    owners = [layer.owner if isinstance(layer, Elsewhere) else rank for layer in decoder.layers]
    spans, start = [], 0
    for i in range(1, len(owners) + 1):
        if i == len(owners) or owners[i] != owners[start]:
            spans.append(f"layers {start}-{i - 1} on process {owners[start]}")
            start = i
    return ", ".join(spans)


__all__ = ["Elsewhere", "Handoff", "split_layers", "stage_sizes", "parse_stages", "memory_shares", "describe",
           "stage_broadcast"]
