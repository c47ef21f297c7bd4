"""Quantising a model block by block, fitting what is still continuous in each block to the unquantised one.

Quantising all layers at once from the unquantised model's statistics leaves each layer's error where the
quantiser put it.  Here the blocks are quantised in order, each from the inputs the already-quantised
blocks before it give, and within a block one group of layers (those that read one input) at a time.
After each group, Adam fits the block's weights not yet quantised, the quantised layers' input and output
scales, the biases and the block's norms so that the block's outputs approach the unquantised model's
(for the same windows, from the unquantised model's inputs): the layers quantised later make up for the
error of those before, and each block for the error it was given.  Windows held out of the fitting choose
the values kept.  Once a block's last group is quantised, a block without a router has nothing but scales and
norms left to move, and is not fitted again.

A block of experts is quantised a kind of projection at a time, every expert's from the moment of the rows
routed to it (shrunk towards their pool, as without fitting), with one seed, and fitted with one input gain
per kind, so that the experts keep the one input sign vector the fused block holds; its router is fitted
with it and stays dense.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import torch
import torch.nn.functional as F
from torch import Tensor, nn
from tqdm.auto import tqdm

from ..quant import DAMP, Quantizer, quantize_linear
from .adapter import BlockStack, ModelAdapter
from .finetune import held_out_split, own_copies
from .fitting import evaluating, fit_keeping_best, timed
from .moments import MomentSums, add_moment_, mirror_upper_, shrink_to_pool, windows

TRAIN_WINDOWS = 64
"""Windows of calibration text each fitting trains on (the Hessians take every window)."""
PASSES = 1
"""Passes over the training windows of each fitting: fitting is most of the block-by-block quantisation's
time, and further passes fit the calibration windows more closely rather than text the model has not seen."""
BATCH = 4
WEIGHT_RATE = 3e-3
"""Adam's rate for a weight not yet quantised, in units of its root mean square."""
SCALE_RATE = 1e-3
"""Adam's rate for the scales and norms, relative to their size."""
CHECKS = 4
"""Checks of the held-out windows in each fitting."""
ROWS = 8
"""Windows a block runs on at once outside the fitting's steps."""
KeepBlock = Callable[[Mapping[str, nn.Module]], None]
"""Given a block's quantised layers by name once the block is done: where their packed words are kept from then
on (``formats.packed_files.PackedFiles`` moves them out of memory)."""
NO_BLOCKS = ("fitting block by block needs a model whose blocks the pipeline can run one by one "
             "(the project's own decoder, or a transformers model whose layers run one after another)")


@dataclass
class BlockFitReport:
    """Per block: the held-out windows' squared error of its outputs, relative to the unquantised block's
    mean square, after its first group was quantised and when it was done; the seconds of each stage
    (calibration: the moments and the runs that carry the windows on; tile search; block fitting); the
    calibration rows routed to each expert's projection, and the layers quantised without statistics (experts
    of a kind no token reached)."""

    before: List[float] = field(default_factory=list)
    after: List[float] = field(default_factory=list)
    seconds: Dict[str, float] = field(default_factory=dict)
    routed: Dict[str, int] = field(default_factory=dict)
    plain: List[str] = field(default_factory=list)


class _Quantised(nn.Module):
    """A quantised layer while its block is fitted: the decoded weight, fixed, between gains on its outputs
    and inputs that end up in its scale vectors."""

    def __init__(self, layer: nn.Module, bias: Optional[Tensor]) -> None:
        super().__init__()
        self.layer = layer
        self.register_buffer("w", layer.dequantize().float())
        self.g_out = nn.Parameter(torch.ones(layer.out_features), requires_grad=False)
        self.g_in = nn.Parameter(torch.ones(layer.in_features), requires_grad=False)
        self.bias = None if bias is None else nn.Parameter(bias.detach().float().clone(), requires_grad=False)

    def forward(self, x: Tensor) -> Tensor:
        y = F.linear(x * self.g_in, self.w) * self.g_out
        return y if self.bias is None else y + self.bias

    def fitted(self) -> nn.Module:
        """The quantised layer with the gains in its scale vectors and the fitted bias."""
        layer = self.layer
        layer.su = (layer.su * self.g_out.detach()).float().contiguous()
        layer.sv = (layer.sv * self.g_in.detach()).float().contiguous()
        if self.bias is not None:
            layer.bias = self.bias.detach().float().clone()
        return layer


class _Dense(nn.Module):
    """A layer not yet quantised, with its own copy of the weight (the model's may be shared)."""

    def __init__(self, weight: Tensor, bias: Optional[Tensor]) -> None:
        super().__init__()
        self.weight = nn.Parameter(weight.detach().float().clone(), requires_grad=False)
        self.bias = None if bias is None else nn.Parameter(bias.detach().float().clone(), requires_grad=False)

    def forward(self, x: Tensor) -> Tensor:
        return F.linear(x, self.weight, self.bias)


def block_layers(stack: BlockStack) -> set:
    """The names of the layers the blocks hold."""
    return {n for i in range(stack.count) for g in stack.groups(i) for n in g}


def run_in_place(run, xs: Tensor) -> Tensor:
    """``run`` on the windows of xs, ``ROWS`` at a time, each result written over its own windows (a block's
    output has its input's shape, and windows do not see each other): no second copy of the calibration's
    states."""
    with torch.no_grad():
        for i in range(0, xs.shape[0], ROWS):
            xs[i:i + ROWS] = run(xs[i:i + ROWS])
    return xs


def embedded(stack: BlockStack, chunks: Sequence[Tensor]) -> Tensor:
    """The windows' inputs to the first block, float32, each written into the one tensor as it is made: a list
    of them beside it would double the calibration's states for a moment, and leave the allocator's heap
    holding its many pieces afterwards."""
    with torch.no_grad():
        first = stack.embed(chunks[0])
        out = torch.empty((len(chunks),) + tuple(first.shape), dtype=torch.float32)
        out[0] = first
        for j in range(1, len(chunks)):
            out[j] = stack.embed(chunks[j])
    return out


def _batched(run, xs: Tensor) -> Tensor:
    with torch.no_grad():
        return torch.cat([run(xs[i:i + ROWS]) for i in range(0, xs.shape[0], ROWS)])


class _Taken(Exception):
    """Ends a block's run at the layer whose input was all it was for."""


def _input_moment(stack: BlockStack, i: int, layer: nn.Module, xs: Tensor) -> Tensor:
    """E[x x^T] (float64) of ``layer``'s input rows while block i runs on xs."""
    k = layer.weight.shape[1] if isinstance(layer, _Dense) else layer.in_features
    total = torch.zeros(k, k, dtype=torch.float64)

    seen = [0]   # windows the layer took in the last run: a stack may run a batch's windows one by one

    def take(_m, inp) -> None:
        # one batch's sum in float32 (a few thousand terms per entry), the running sum in float64
        x = inp[0].detach()
        seen[0] = x.shape[0]
        add_moment_(total, x.reshape(-1, k).float())
        raise _Taken

    handle = layer.register_forward_pre_hook(take)
    start = 0
    try:
        with torch.no_grad():
            while start < xs.shape[0]:
                seen[0] = 0
                try:
                    stack.run(i, xs[start:start + ROWS])
                except _Taken:
                    pass
                if not seen[0]:
                    raise ValueError(f"block {i} never called the layer it was to measure")
                start += seen[0]
    finally:
        handle.remove()
    return mirror_upper_(total).div_(xs.shape[0] * xs.shape[1])


def _routed_moments(stack: BlockStack, i: int, layers: Mapping[str, nn.Module], group: Sequence[str], xs: Tensor,
                    routed: Dict[str, int]) -> Mapping[str, Tensor]:
    """The moments of the experts ``group`` names while block i runs on xs, each from the rows routed to it and
    shrunk towards the group's pool (``moments.shrink_to_pool``); their row counts go to ``routed``."""
    rows: Dict[str, int] = {}
    moments = block_moments(stack, i, [(n, layers[n]) for n in group], xs, False, rows)
    routed.update({n: rows.get(n, 0) for n in group})
    return shrink_to_pool(moments, rows, [list(group)])


def block_moments(stack: BlockStack, i: int, layers: Sequence[Tuple[str, nn.Module]], xs: Tensor, diagonal: bool,
                  rows: Dict[str, int]) -> Dict[str, Tensor]:
    """``MomentSums``' moments (``diagonal``: mean squares) of the named layers' inputs while block i runs on the
    windows of xs, ``ROWS`` at a time; ``rows`` gets each one's row count."""
    with torch.no_grad(), MomentSums(layers, diagonal) as sums:
        for start in range(0, xs.shape[0], ROWS):
            stack.run(i, xs[start:start + ROWS])
            sums.next_run()
    return sums.moments(rows)


def _error(out: Tensor, target: Tensor, scale: Tensor) -> Tensor:
    return ((out - target).pow(2) / scale).mean()


def _held_error(stack: BlockStack, i: int, xs: Tensor, ys: Tensor, scale: Tensor, held: List[int],
                row: Mapping[int, int]) -> float:
    """Block i's error on the held-out windows, as ``_fit`` measures it."""
    return float(_error(_batched(lambda x: stack.run(i, x), xs[held]), ys[[row[w] for w in held]], scale))


def _fit(stack: BlockStack, i: int, layers: Dict[str, nn.Module], routers: Sequence[nn.Linear], xs: Tensor,
         ys: Tensor, scale: Tensor, train: List[int], held: List[int], row: Mapping[int, int], seed: int,
         passes: int) -> Tuple[float, float]:
    """Adam on block i's continuous values (see the module's text; ``routers``: the block's) towards ``ys``
    from ``xs``; keeps the values best on the held-out windows.  ``xs`` has every window, ``ys`` the ``train``
    and ``held`` windows alone, window w at row ``row[w]``.  Returns the held-out error before and after."""

    def held_error() -> float:
        return _held_error(stack, i, xs, ys, scale, held, row)

    groups = []
    seen = set()   # the experts of one kind share one input gain: Adam takes each tensor once

    def add(params: List[Tensor], lr: float) -> None:
        params = [p for p in params if id(p) not in seen]
        seen.update(id(p) for p in params)
        if params:
            groups.append({"params": params, "lr": lr})

    def weight_rate(w: Tensor) -> float:
        return WEIGHT_RATE * float(w.pow(2).mean().sqrt())

    for m in layers.values():
        if isinstance(m, _Quantised):
            add([m.g_out, m.g_in], SCALE_RATE)
        else:
            add([m.weight], weight_rate(m.weight))
        if m.bias is not None:
            rms = float(m.bias.pow(2).mean().sqrt())
            add([m.bias], SCALE_RATE * (rms if rms > 0 else 1.0))
    for router in routers:
        add([router.weight], weight_rate(router.weight))
    for w in stack.norms(i):
        add([w], SCALE_RATE * max(float(w.abs().mean()), 1e-6))
    steps = max(1, passes * len(train) // BATCH)
    gen = torch.Generator().manual_seed(seed)
    order = [train[j] for _ in range(passes + 1) for j in torch.randperm(len(train), generator=gen).tolist()]

    def loss(step: int) -> Tensor:
        rows = order[(step - 1) * BATCH:step * BATCH]
        value = _error(stack.run(i, xs[rows]), ys[[row[w] for w in rows]], scale)
        value.backward()
        return value

    fit = fit_keeping_best(groups, loss, held_error, steps, max(1, steps // CHECKS))
    with torch.no_grad():
        for p, v in zip((p for g in groups for p in g["params"]), fit.kept):
            p.copy_(v)
    return fit.scores[0], fit.best


def quantize_by_blocks(adapter: ModelAdapter, ids: Sequence[int], bits: Mapping[str, int], *, window: int,
                       seed: int = 0, damp: float = DAMP, residual_bits: Optional[int] = None,
                       overlap: Optional[int] = None, out_fisher: Optional[Mapping[str, Tensor]] = None,
                       passes: int = PASSES, progress: bool = True,
                       quantizer: Quantizer = quantize_linear, keep_block: Optional[KeepBlock] = None
                       ) -> BlockFitReport:
    """Replaces each named layer of ``adapter.blocks`` by a ``TrellisLinear`` at its bits, block by block with
    error feedback through the second moment of its inputs in the model quantised so far, output scales
    from ``out_fisher`` where it has the layer, and the fitting of the module's text on ``ids`` in windows
    of ``window`` tokens, ``passes`` times over the training windows.  Layers ``bits`` does not name stay as
    they are.  ``quantizer``: what quantises each layer (``quant.Quantizer``); ``keep_block``: given each block's
    layers when it is done."""
    stack = adapter.blocks
    if stack is None:
        raise ValueError(NO_BLOCKS)
    chunks = [c for c in windows(ids, window) if c.numel() == window] or [torch.as_tensor(ids[:window])]
    if chunks[0].numel() < 2:
        raise ValueError("quantising block by block needs at least 2 calibration tokens")
    if passes < 1:
        raise ValueError(f"block fitting needs at least one pass over its windows, got {passes}")
    held, train = held_out_split(len(chunks), torch.Generator().manual_seed(seed), TRAIN_WINDOWS)
    own_copies(adapter)
    tied = {n for group in adapter.tied_inputs for n in group}
    report = BlockFitReport()
    options = {} if overlap is None else {"overlap": overlap}
    index = 0
    # the unquantised model's states are carried for the windows the fittings read alone: the quantised
    # model's (xq) for every window, which the moments take
    fitted = sorted(set(train) | set(held))
    row = {w: j for j, w in enumerate(fitted)}   # a fitted window's row of ys
    with evaluating(adapter.module, freeze=True):
        xs = embedded(stack, [chunks[w] for w in fitted])
        xq = embedded(stack, chunks)
        for i in tqdm(range(stack.count), disable=not progress, desc="quantising block by block", unit="block"):
            groups = [[n for n in g if n in bits] for g in stack.groups(i)]
            current = dict(adapter.layers())
            # the next block's inputs, over this block's own: those are not needed again
            with timed(report.seconds, "calibration"):
                ys = xs = run_in_place(lambda x: stack.run(i, x), xs)
            scale = ys.pow(2).mean().clamp_min(1e-30)
            routers = [] if stack.routers is None else stack.routers(i)
            for router in routers:
                # fitted in place: its own copy, not the source's (which may be a read-only mapping)
                router.weight = nn.Parameter(router.weight.detach().float().clone(), requires_grad=False)
            layers: Dict[str, nn.Module] = {}
            for name in (n for g in groups for n in g):
                layers[name] = _Dense(current[name].weight, getattr(current[name], "bias", None))
                adapter.set_layer(name, layers[name])
            errors = []   # (before, after) of each group's fitting
            for group in (g for g in groups if g):
                experts = group[0] in tied
                with timed(report.seconds, "calibration"):
                    if experts:
                        routed = _routed_moments(stack, i, layers, group, xq, report.routed)
                    else:
                        moment = [_input_moment(stack, i, layers[group[0]], xq)]
                first = index   # the experts' seed: one input sign vector for them all
                for name in group:
                    if experts:
                        # each expert's shrunk moment is made as it is read, one at a time; one that no token
                        # reached reads the pool itself, so none is handed over to be spent
                        hessian, spend = routed.get(name), False
                        if hessian is None:
                            report.plain.append(name)
                    else:
                        # the group's last layer is handed the moment itself (no reference kept here), so that
                        # the quantiser may rotate it in its own memory and free it (an 8192-wide one is half a
                        # gigabyte) before the fitting's own memory is taken
                        spend = name == group[-1]
                        hessian = moment.pop() if spend else moment[0]
                    with timed(report.seconds, "tile search"):
                        layer, _ = quantizer(layers[name].weight.detach(), bits[name], residual_bits,
                                             seed=seed + (first if experts else index), hessian=hessian,
                                             spend_hessian=spend, damp=damp,
                                             out_fisher=None if out_fisher is None else out_fisher.get(name), **options)
                    del hessian
                    index += 1
                    layers[name] = _Quantised(layer, layers[name].bias)
                    if experts and name != group[0]:
                        layers[name].g_in = layers[group[0]].g_in
                    adapter.set_layer(name, layers[name])
                if experts:
                    del routed
                with timed(report.seconds, "block fitting"):
                    if routers or any(isinstance(m, _Dense) for m in layers.values()):
                        errors.append(_fit(stack, i, layers, routers, xq, ys, scale, train, held, row, seed + index,
                                           passes))
                    else:
                        # Only scales and norms are left to move once a block without a router is all quantised,
                        # and a fitting of those alone hardly moves the held-out error: it is measured, not fitted.
                        done_error = _held_error(stack, i, xq, ys, scale, held, row)
                        errors.append((done_error, done_error))
            done = {name: m.fitted() for name, m in layers.items()}
            for name, m in done.items():
                adapter.set_layer(name, m)
            if keep_block is not None and done:
                keep_block(done)
            if errors:
                report.before.append(errors[0][0])
                report.after.append(errors[-1][1])
            with timed(report.seconds, "calibration"):
                run_in_place(lambda x: stack.run(i, x), xq)
    return report
