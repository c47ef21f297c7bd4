"""A decoder split across the processes of a ``torch.distributed`` group (tensor parallel).

Every projection (and the output head) is split by output rows: rank r
computes rows [r*m/W, (r+1)*m/W) and an all-gather gives every rank the whole
output.  The rest of the step (norms, rotary embeddings, attention over the
cache, sampling) is small and runs whole on every rank, so all ranks hold the
same activations and choose the same tokens.

Why rows and all-gathers, not the usual pair of column- and row-split layers
with one all-reduce per block half: a quantised layer's output Hadamard
transform mixes all its rows (one block spans 512 of SmolLM2's 576), and its
input transform mixes all its inputs, so no rank can finish a slice of the
heads, or start from a slice of the inputs, on its own.  Gathering each
layer's rows before the output transform is the smallest exchange that works
for any block table; ``communication`` counts it.

Results: each rank computes its rows with the same kernels and reduction order
as the whole layer, and the gathered rows go through the same output
transform, so the split model gives the single process's logits.
"""

from __future__ import annotations

import datetime
import os
from typing import Dict, List, Optional, Tuple

import torch
import torch.distributed as dist
from torch import Tensor, nn

from ..modules import TrellisLinear, output_transform
from .decoder import Decoder, Int8Head


def _row_range(m: int, rank: int, world: int) -> Tuple[int, int]:
    return rank * m // world, (rank + 1) * m // world


def splits_evenly(layer: nn.Module, world: int) -> bool:
    """Whether this layer's rows split into ``world`` equal parts its kernels accept (multiples of 32
    rows for a quantised layer)."""
    m = layer.out_features
    return m % (32 * world) == 0 if isinstance(layer, TrellisLinear) else m % world == 0


GROUPS: Dict[str, dist.ProcessGroup] = {}
"""The process groups the collective operators name (an operator takes a group's name, not the group)."""


@torch.library.custom_op("zeb_trellis::gather_rows", mutates_args=(), device_types="cpu")
def gather_rows(rows: Tensor, world: int, group_name: str) -> Tensor:
    """The (N, c) rows of every rank of the group, stacked in rank order: (world * N, c).

    A blocking all-gather behind an operator of its own: a compiled step calls it like a kernel, its
    input alive and its output written when it returns.  (torch's functional collectives, which a
    compiled graph waits on later, corrupted the heap of a compiled SmolLM2 step with the gloo backend.)
    """
    out = rows.new_empty((world * rows.shape[0], rows.shape[1]))
    dist.all_gather_single(out, rows.contiguous(), group=GROUPS[group_name])
    return out


@gather_rows.register_fake
def _(rows, world, group_name):
    return rows.new_empty((world * rows.shape[0], rows.shape[1]))


def name_group(group: Optional[dist.ProcessGroup]) -> str:
    """The name a collective operator takes for ``group`` (None: the default group), registered in GROUPS."""
    group = group if group is not None else dist.group.WORLD
    name = group.group_name
    GROUPS[name] = group
    return name


class GatheredRows(nn.Module):
    """This rank's rows of a layer; ``forward`` returns the whole layer's output, gathered from every rank.

    A quantised layer's shard stops before its output transform; this module keeps what the whole
    layer does after its rows are known (the block table, ``su`` and the bias, not the whole layer's
    weights) and applies it to the gathered rows.
    """

    def __init__(self, layer: nn.Module, rank: int, world: int, group: Optional[dist.ProcessGroup]) -> None:
        super().__init__()
        self.in_features, self.out_features = layer.in_features, layer.out_features
        self.world, self.group_name = world, name_group(group)
        a, b = _row_range(layer.out_features, rank, world)
        self.transformed = isinstance(layer, TrellisLinear)
        if isinstance(layer, TrellisLinear):
            self.part: nn.Module = layer.shard_rows(rank, world, defer_output_transform=True)
            self.register_buffer("blocks_m_meta", layer.blocks_m_meta.clone())
            self.register_buffer("su", layer.su.clone())
            self.register_buffer("bias", None if layer.bias is None else layer.bias.detach().float().clone())
        elif isinstance(layer, Int8Head):
            self.part = layer.rows(a, b)
        elif isinstance(layer, nn.Linear):
            self.part = nn.Linear(layer.in_features, b - a, bias=layer.bias is not None)
            self.part.weight = nn.Parameter(layer.weight.detach()[a:b].clone(), requires_grad=False)
            if layer.bias is not None:
                self.part.bias = nn.Parameter(layer.bias.detach()[a:b].clone(), requires_grad=False)
        else:
            raise TypeError(f"cannot split a {type(layer).__name__} by rows")

    def forward(self, x: Tensor) -> Tensor:
        y = self.part(x)
        rows = y.reshape(-1, y.shape[-1]).float().contiguous()
        # (world * N, m / world) in rank order -> (N, m)
        full = gather_rows(rows, self.world, self.group_name).view(self.world, rows.shape[0], rows.shape[1])
        full = full.transpose(0, 1).reshape(rows.shape[0], self.out_features)
        if self.transformed:
            full = output_transform(full, self.blocks_m_meta, self.su, self.bias)
        return full.reshape(*x.shape[:-1], self.out_features).to(y.dtype)


def shard_decoder(decoder: Decoder, rank: int, world: int,
                  group: Optional[dist.ProcessGroup] = None) -> List[str]:
    """Splits ``decoder`` in place for rank ``rank`` of ``world`` processes: every projection and the
    output head whose rows split evenly (``splits_evenly``) keeps this rank's rows only.  Every rank must
    call it on the same model.  Returns the names of the layers kept whole (computed on every rank)."""
    if world <= 0 or not 0 <= rank < world:
        raise ValueError(f"rank {rank} is not one of {world} processes")
    whole = []
    layers = decoder.linear_layers() + [("head", decoder.head)]
    for name, layer in layers:
        # an expert's projections stay whole: the one-token step takes experts from their stacked weights
        if world == 1 or ".experts." in name or not splits_evenly(layer, world):
            whole.append(name)
            continue
        split = GatheredRows(layer, rank, world, group)
        if name == "head":
            decoder.head = split
        else:
            decoder.set_linear(name, split)
    decoder.head_format += f"/{world}"   # a later set_head rebuilds a whole head
    if world > 1:
        # the first collectives of a process connect the ranks: not in a prompt's time
        for _ in range(2):
            gather_rows(torch.zeros(1, 1), world, name_group(group))
    return whole


def communication(decoder: Decoder, world: int) -> Dict[str, int]:
    """What one generated token exchanges: the number of all-gathers and the bytes each rank receives
    (fp32 rows of the other ranks)."""
    count = received = 0
    for _, layer in decoder.linear_layers() + [("head", decoder.head)]:
        if isinstance(layer, GatheredRows):
            count += 1
            received += 4 * layer.out_features * (world - 1) // world
    return {"all_gathers": count, "bytes_received": received}


def init_from_environment(timeout_s: float = 300.0) -> Tuple[int, int]:
    """Joins the process group that ``torchrun`` describes in the environment (gloo, the CPU backend);
    returns (rank, world size), (0, 1) when the process was started alone."""
    world = int(os.environ.get("WORLD_SIZE", "1"))
    if world <= 1:
        return 0, 1
    if not dist.is_initialized():
        dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=timeout_s))
    return dist.get_rank(), dist.get_world_size()


__all__ = ["GatheredRows", "shard_decoder", "communication", "init_from_environment", "splits_evenly"]
