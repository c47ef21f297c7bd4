"""Second moments of each linear layer's inputs on calibration text, for the quantiser's calibrated modes."""

from __future__ import annotations

from typing import Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import torch
from torch import Tensor, nn
from tqdm.auto import tqdm

from .adapter import ModelAdapter
from .fitting import evaluating


def windows(ids: Sequence[int], window: int) -> List[Tensor]:
    """The token ids cut into windows of ``window`` tokens (the last one shorter)."""
    if window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    ids = torch.as_tensor(ids, dtype=torch.long).reshape(-1)
    return [ids[s:s + window] for s in range(0, ids.numel(), window)]


MOMENT_TILE = 1024
"""Columns of a second moment's tile: the moment is summed tile by tile, those above the diagonal only."""


def add_moment_(total: Tensor, x: Tensor) -> None:
    """total += x^T x for float32 rows x (n, k) into a float64 (k, k) total, its upper tiles only (the rest is
    mirrored by ``mirror_upper_``): each tile's product in float32, its running sum in float64, and no k x k
    temporary."""
    k = x.shape[1]
    for i in range(0, k, MOMENT_TILE):
        rows = x[:, i:i + MOMENT_TILE].t()
        total[i:i + MOMENT_TILE, i:].add_(rows @ x[:, i:])


def mirror_upper_(total: Tensor) -> Tensor:
    """The tiles ``add_moment_`` leaves below the diagonal, from those above it."""
    k = total.shape[0]
    for i in range(0, k, MOMENT_TILE):
        a = slice(i, i + MOMENT_TILE)
        total[a, a] = torch.triu(total[a, a]) + torch.triu(total[a, a], 1).t()
        total[i + MOMENT_TILE:, a] = total[a, i + MOMENT_TILE:].t()
    return total


class MomentSums:
    """Sums of each named layer's input rows' x x^T (float64 (in, in)), or with ``diagonal`` of x^2 (in,), while
    attached to the layers (``with``); ``moments()`` gives their means.  Layers that read the same tensor
    (q, k and v; gate and up) share one sum; ``rows`` counts the rows each sum took (an expert's: the tokens
    routed to it).  Between two runs that may hand a layer the tensor the last run ended with, ``next_run()``."""

    def __init__(self, layers: Sequence[Tuple[str, nn.Module]], diagonal: bool = False) -> None:
        self.layers, self.diagonal = list(layers), diagonal
        self.sums: Dict[str, Tensor] = {}
        self.counts: Dict[str, int] = {}
        self.owner: Dict[str, str] = {}
        self._last: list = [None, None]   # the input tensor the previous hook saw, and the layer that summed it
        self._handles: list = []

    def _hook(self, name: str):
        def take(_mod, inp, _out) -> None:
            x = inp[0]
            if x is self._last[0]:
                self.owner[name] = self._last[1]
                return
            self._last[0], self._last[1] = x, name
            self.owner[name] = name
            rows = x.detach().reshape(-1, x.shape[-1]).float()
            k = rows.shape[1]
            if name not in self.sums:
                self.sums[name] = torch.zeros((k,) if self.diagonal else (k, k), dtype=torch.float64)
            # one run's sum in float32 (a few hundred terms per entry), the running sum in float64, in place:
            # the sums of a mixture of experts' layers fill gigabytes
            if self.diagonal:
                self.sums[name] += rows.pow(2).sum(0)
            else:
                add_moment_(self.sums[name], rows)
            self.counts[name] = self.counts.get(name, 0) + rows.shape[0]
        return take

    def next_run(self) -> None:
        self._last[0] = None

    def __enter__(self) -> "MomentSums":
        self._handles = [mod.register_forward_hook(self._hook(name)) for name, mod in self.layers]
        return self

    def __exit__(self, *_exc) -> None:
        for h in self._handles:
            h.remove()
        self._handles = []
        self._last[0] = None

    def moments(self, rows: Optional[Dict[str, int]] = None) -> Dict[str, Tensor]:
        """The means, by layer name (a layer never called gets no entry); ``rows`` is filled with each one's
        row count.  The sums become the means in place: call it once."""
        if rows is not None:
            rows.update({name: self.counts[self.owner[name]] for name, _ in self.layers if name in self.owner})
        for name, total in self.sums.items():
            if not self.diagonal:
                mirror_upper_(total)
            total /= self.counts[name]   # in place, as the sums were made; layers that read one tensor share it
        return {name: self.sums[self.owner[name]] for name, _ in self.layers if name in self.owner}


@torch.no_grad()
def input_second_moments(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, *, diagonal: bool = False,
                         progress: bool = False, rows: Optional[Dict[str, int]] = None) -> Dict[str, Tensor]:
    """E[x x^T] of each layer's input rows (float64 (in, in), by name) while ``ids`` run through the model in
    windows of ``window`` tokens; with ``diagonal``, only its diagonal E[x^2] (in,).  ``rows``: filled with
    the number of input rows each moment averages (an expert's: the tokens routed to it).

    Layers that read the same tensor (q, k and v; gate and up) share one sum.  A layer the model never
    called (an unused head, say, or an expert no token was routed to) gets no entry.
    """
    with MomentSums(adapter.layers(), diagonal) as sums, evaluating(adapter.module):
        for chunk in tqdm(windows(ids, window), disable=not progress, desc="calibration", unit="window"):
            adapter.run(chunk)
            sums.next_run()
    return sums.moments(rows)


def prior_rows(width: int) -> float:
    """How many rows the pooled moment counts for in ``shrink_to_pool``: a quarter of the input width."""
    return width / 4


def shrink_to_pool(moments: Mapping[str, Tensor], rows: Mapping[str, int], groups: Sequence[Sequence[str]]
                   ) -> Mapping[str, Tensor]:
    """The moments with each group's (the experts of one layer and projection) shrunk towards the group's
    pooled moment: H_e' = (n_e H_e + n0 H) / (n_e + n0), H = sum_e n_e H_e / sum_e n_e the moment over all
    the group's routed rows (for the gate/up projections the moment of every token of the layer, each
    counted once per expert it is routed to), n_e the rows routed to expert e and n0 = ``prior_rows`` of the
    input width.

    An expert's own moment from n_e rows has rank at most n_e and a noise of order 1/sqrt(n_e), and error
    feedback through it would fit the quantisation to those few rows: pooled rows fill the directions its
    tokens never took.  An expert with a quarter of the width's rows keeps half its own moment, one with
    four widths 94%; an expert no token reached takes the pooled moment (a group none reached gets none).
    The other layers' moments are returned as they are.

    Each shrunk moment is made when it is read, not kept: a layer of 32 experts of width 1024 holds a
    quarter of a gigabyte of them in float64, and the quantiser frees each once it has used it."""
    return _Pooled(moments, rows, groups)


class _Pooled(Mapping):
    """``shrink_to_pool``'s moments, each computed when read from the raw ones and its group's pool (the pools
    are kept: one per group)."""

    def __init__(self, moments: Mapping[str, Tensor], rows: Mapping[str, int],
                 groups: Sequence[Sequence[str]]) -> None:
        self.moments, self.rows = moments, rows
        self.group_of = {n: g for g, group in enumerate(groups) for n in group}
        self.groups = groups
        self.pools: Dict[int, Optional[Tensor]] = {}
        self.names = [n for n in moments] + [n for n in self.group_of if n not in moments and
                                             self._pool(self.group_of[n]) is not None]

    def _pool(self, g: int) -> Optional[Tensor]:
        if g not in self.pools:
            have = [n for n in self.groups[g] if n in self.moments]
            total = sum(self.rows[n] for n in have)
            self.pools[g] = sum(self.moments[n] * self.rows[n] for n in have) / total if total else None
        return self.pools[g]

    def __getitem__(self, name: str) -> Tensor:
        g = self.group_of.get(name)
        pooled = None if g is None else self._pool(g)
        if pooled is None:
            return self.moments[name]
        own = self.rows.get(name, 0) if name in self.moments else 0
        if not own:
            return pooled
        n0 = prior_rows(pooled.shape[0])
        return (self.moments[name] * own + pooled * n0) / (own + n0)

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def __len__(self) -> int:
        return len(self.names)
