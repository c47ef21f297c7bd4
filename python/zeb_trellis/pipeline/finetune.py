"""Fine-tuning what stays continuous after quantisation, towards the unquantised model's outputs.

Once the trellis states are chosen, a quantised model still holds real
numbers that may move freely: each ``TrellisLinear``'s input and output scale
vectors (``sv``, ``su``; the layer multiplies by them elementwise, so they
become per-channel scales and ``su`` absorbs the per-matrix scale), the
layers' biases and the normalisation weights.  ``finetune`` fits them with
Adam to minimise the mean KL divergence from the reference's next-token
distributions on calibration text (for a model of hidden states, their
squared error relative to the reference's mean square).  The reference's
probabilities are computed once per window and kept in fp16 (all the
gradient needs: dKL/dlogits = q - p).
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import torch
from torch import Tensor, nn
from tqdm.auto import tqdm

from ..modules import TrellisLinear
from .adapter import ModelAdapter
from .defaults import LR
from .fitting import evaluating, fit_keeping_best
from .moments import windows


HELD_OUT_WINDOWS = 8
"""Windows of the calibration text kept out of training (at most an eighth of them): the fitted values kept
are those with the least KL on these, checked ``CHECKS`` times in a run."""

CHECKS = 8


@dataclass
class FinetuneReport:
    """What a fine-tuning run did: steps, the mean KL (nats per token) on the held-out windows before and
    after (after: with the values kept, those of step ``best_step``), the training windows' losses and the
    time it took (reference distributions included)."""

    steps: int
    kl_before: float
    kl_after: float
    seconds: float
    losses: List[float] = field(default_factory=list)
    best_step: int = 0
    held_out: List[float] = field(default_factory=list)


def continuous_parameters(adapter: ModelAdapter) -> List[Tuple[str, Tensor]]:
    """(name, tensor) of what fine-tuning moves: every quantised layer's sv, su and bias, every normalisation
    weight.  Dense layers, embeddings and the head stay as they are."""
    out: List[Tuple[str, Tensor]] = []
    for name, mod in adapter.module.named_modules():
        if isinstance(mod, TrellisLinear):
            out += [(f"{name}.sv", mod.sv), (f"{name}.su", mod.su)]
            if mod.bias is not None:
                out.append((f"{name}.bias", mod.bias))
    return out + adapter.norms()


def own_copies(adapter: ModelAdapter) -> None:
    """Gives the model its own copies of the tensors fine-tuning moves: a decoder built from a weights
    dictionary shares its norm weights with that dictionary (and with other decoders built from it)."""
    module = adapter.module
    for mod in module.modules():
        if isinstance(mod, TrellisLinear):
            mod.sv, mod.su = mod.sv.detach().clone(), mod.su.detach().clone()
            if mod.bias is not None:
                mod.bias = mod.bias.detach().clone()
    for name, t in adapter.norms():
        owner_name, _, attr = name.rpartition(".")
        owner = module.get_submodule(owner_name) if owner_name else module
        if isinstance(t, nn.Parameter):
            setattr(owner, attr, nn.Parameter(t.detach().float().clone(), requires_grad=False))
        else:
            setattr(owner, attr, t.detach().clone())


def _step_sizes(named: List[Tuple[str, Tensor]]) -> List[Tensor]:
    """How far each coordinate of the ``continuous_parameters`` moves per unit of Adam's step: a scale (sv,
    su, norm weight) in proportion to its starting value, a bias by its root mean square (1 if all zero)."""
    out = []
    for name, t in named:
        t = t.detach()
        if name.endswith(".bias"):
            rms = float(t.double().pow(2).mean().sqrt())
            out.append(torch.full_like(t, rms if rms > 0 else 1.0))
        else:
            out.append(t.clone())
    return out


def _windows(ids: Sequence[int], window: int) -> List[Tensor]:
    """The calibration windows that hold a next token to predict (at least 2 tokens)."""
    return [c for c in windows(ids, window) if c.numel() >= 2]


def _kl(logits: Tensor, p: Tensor, neg_entropy: float) -> Tensor:
    """Mean KL(p || softmax(logits)) per position, p the reference's probabilities."""
    return neg_entropy - (p.float() * torch.log_softmax(logits.float(), dim=-1)).sum() / logits.shape[0]


def _loss(kind: str, out: Tensor, target: Tensor, norm: float) -> Tensor:
    """The distance fine-tuning minimises: the mean KL from the reference's distributions, or the hidden
    states' squared error over the reference's mean square."""
    if kind == "logits":
        return _kl(out, target, norm)
    return (out.float() - target).pow(2).mean() / norm


def _target(kind: str, out: Tensor) -> Tuple[Tensor, float]:
    if kind == "logits":
        lp = torch.log_softmax(out.double(), dim=-1)
        return lp.exp().half(), float((lp.exp() * lp).sum()) / out.shape[0]
    h = out.detach().float()
    return h, max(float(h.double().pow(2).mean()), 1e-30)


@dataclass
class FinetunePlan:
    """The windows of a fine-tuning run: the calibration windows, those held out, and the training order."""

    chunks: List[Tensor]
    held: List[int]
    order: List[int]

    def needed(self) -> List[int]:
        return sorted(set(self.order) | set(self.held))


def plan(ids: Sequence[int], window: int, steps: int, seed: int) -> FinetunePlan:
    """Which windows a run of ``steps`` steps trains on, in which order, and which it holds out.

    Some windows (``HELD_OUT_WINDOWS``, at most an eighth) are never trained on; with fewer than 8
    windows none is held out and the checks score the first window, which is trained on too."""
    if steps < 0 or window < 2:
        raise ValueError(f"finetune: need steps >= 0 and window >= 2, got {steps}, {window}")
    chunks = _windows(ids, window)
    if not chunks:
        raise ValueError("finetune: need at least 2 calibration tokens")
    gen = torch.Generator().manual_seed(seed)
    held, train = held_out_split(len(chunks), gen)
    return FinetunePlan(chunks, held, [train[i] for i in _order(len(train), steps, gen)])


def held_out_split(count: int, gen: torch.Generator, most: Optional[int] = None) -> Tuple[List[int], List[int]]:
    """(held out, trained on): indices of ``count`` windows, ``HELD_OUT_WINDOWS`` of them (at most an eighth)
    drawn by ``gen`` to be held out and at most ``most`` of the rest drawn to be trained on; with fewer than
    8 windows none is held out, and the first stands in for them."""
    shuffled = torch.randperm(count, generator=gen).tolist()
    n_held = min(HELD_OUT_WINDOWS, count // 8)
    return (sorted(shuffled[:n_held]) if n_held else [0]), sorted(shuffled[n_held:][:most])


@torch.no_grad()
def reference_targets(reference: ModelAdapter, run: FinetunePlan, targets: Optional[Dict[int, Tuple[Tensor, float]]]
                      = None, progress: bool = False) -> Dict[int, Tuple[Tensor, float]]:
    """The reference's outputs on the windows a run needs, by window (filled into ``targets`` where it lacks
    one): run it on the unquantised model before quantising, or on a second, unquantised copy."""
    targets = {} if targets is None else targets
    with evaluating(reference.module):
        for i in tqdm([i for i in run.needed() if i not in targets], disable=not progress,
                      desc="reference distributions" if reference.kind == "logits" else "reference states",
                      unit="window"):
            targets[i] = _target(reference.kind, reference.output(run.chunks[i]))
    return targets


def _order(n: int, steps: int, gen: torch.Generator) -> Iterator[int]:
    done = 0
    while done < steps:
        for i in torch.randperm(n, generator=gen).tolist()[: steps - done]:
            yield i
            done += 1


def finetune(adapter: ModelAdapter, reference: Optional[ModelAdapter], ids: Sequence[int], *, window: int = 256,
             steps: int = 200, lr: float = LR, seed: int = 0, progress: bool = True,
             targets: Optional[Dict[int, Tuple[Tensor, float]]] = None) -> FinetuneReport:
    """Fits ``continuous_parameters(adapter)`` (in place) so that the model's outputs on ``ids`` approach
    the reference's, one window of ``window`` tokens per Adam step, ``steps`` steps over the training
    windows in random order (each once while there are windows left; see ``plan``).

    The run keeps the values that gave the least mean loss on the held-out windows, among its starting
    values and ``CHECKS`` checks, so fine-tuning that stops generalising to unseen text is undone.  A check
    worse than the best so far also sends the run back to the best values at half the rate: ``lr`` is where
    the rate starts, fast enough for a model far from the reference (2 bits per weight) and halved as often
    as a model close to it (4 bits) needs.

    ``targets``: the reference's outputs by window (``reference_targets``); this call fills in those it
    lacks from ``reference`` (which may then be None only if nothing is missing).  Pass the same dictionary
    to several calls with the same reference, ``ids``, ``window`` and ``seed`` (fine-tuning several
    quantisations of one model) and each window's output is computed once."""
    if steps < 0 or not lr > 0 or window < 2:
        raise ValueError(f"finetune: need steps >= 0, lr > 0 and window >= 2, got {steps}, {lr}, {window}")
    t0 = time.perf_counter()
    run = plan(ids, window, steps, seed)
    chunks, held, order = run.chunks, run.held, run.order
    targets = {} if targets is None else targets
    missing = [i for i in run.needed() if i not in targets]
    if missing:
        if reference is None:
            raise ValueError("finetune: the reference's outputs of some windows are missing and no reference "
                             "model is given")
        reference_targets(reference, run, targets, progress)
    kind = adapter.kind

    shown = [float("nan")]   # the last check, for the progress bar

    def held_out_kl() -> float:
        with torch.no_grad():
            shown[0] = sum(float(_loss(kind, adapter.output(chunks[i]), *targets[i])) * chunks[i].numel()
                           for i in held) / sum(chunks[i].numel() for i in held)
        return shown[0]

    own_copies(adapter)
    named = continuous_parameters(adapter)
    params = [t for _, t in named]
    bases = [p.detach().clone() for p in params]
    # Adam moves each coordinate by about lr per step whatever its size: the norm weights of some models are a
    # few hundredths, so an absolute step would change them by several percent per step.  Scales (sv, su, norm
    # weights) are fitted as gains relative to their starting values, biases in steps proportional to their
    # size: each parameter is its base plus free * weight, and Adam moves the free values.
    weights = _step_sizes(named)
    free = [torch.zeros_like(p) for p in params]

    def place(values: List[Tensor]) -> None:
        with torch.no_grad():
            for f, v, p, b, w in zip(free, values, params, bases, weights):
                if v is not f:
                    f.copy_(v)
                p.copy_(b + f * w)

    losses: List[float] = []

    def loss(step: int) -> Tensor:
        i = order[step - 1]
        value = _loss(kind, adapter.output(chunks[i]), *targets[i])
        for p in params:
            p.grad = None
        value.backward()
        for f, p, w in zip(free, params, weights):
            f.grad = None if p.grad is None else p.grad * w
        return value

    def after_step(step: int, value: Tensor) -> None:
        place(free)
        losses.append(float(value.detach()))
        bar.update()
        bar.set_postfix_str(f"KL {sum(losses[-8:]) / len(losses[-8:]):.4f}, held out {shown[0]:.4f}", refresh=False)

    # only what is fitted takes gradients
    with evaluating(adapter.module, freeze=True), \
            tqdm(total=len(order), disable=not progress, desc="fine-tuning", unit="step") as bar:
        fit = fit_keeping_best([{"params": free, "lr": lr}], loss, held_out_kl, steps, max(1, -(-steps // CHECKS)),
                               trained=params, after_step=after_step, on_worse=place)
    place(fit.kept)
    return FinetuneReport(steps, fit.scores[0], fit.best, time.perf_counter() - t0, losses, fit.best_step,
                          fit.scores)
