"""Fine-tuning what stays continuous after quantisation, towards the reference model's next-token distributions.

Once the trellis states are chosen, a quantised decoder still holds real
numbers that may move freely: each ``TrellisLinear``'s input and output scale
vectors (``sv``, ``su``; the layer multiplies by them elementwise, so they
become per-channel scales and ``su`` absorbs the per-matrix scale), the
projections' biases and the RMSNorm weights.  ``finetune`` fits them with Adam
to minimise the mean KL divergence from the reference's next-token
distributions on calibration text.  The reference's probabilities are computed
once per window and kept in fp16 (all the gradient needs: dKL/dlogits = q - p).
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import torch
from torch import Tensor

from ..modules import TrellisLinear
from .decoder import Decoder, RMSNorm


KL_WINDOWS = 8
"""Windows of the calibration text on which ``FinetuneReport`` gives the KL before and after."""


@dataclass
class FinetuneReport:
    """What a fine-tuning run did: steps, the mean KL (nats per token) on some of its windows before and after,
    and the time it took (reference distributions included)."""

    steps: int
    kl_before: float
    kl_after: float
    seconds: float
    losses: List[float] = field(default_factory=list)


def continuous_parameters(model: Decoder) -> List[Tuple[str, Tensor]]:
    """(name, tensor) of what fine-tuning moves: every quantised projection's sv, su and bias, every RMSNorm
    weight.  Dense projections, embeddings and the head stay as they are."""
    out: List[Tuple[str, Tensor]] = []
    for name, mod in model.named_modules():
        if isinstance(mod, TrellisLinear):
            out += [(f"{name}.sv", mod.sv), (f"{name}.su", mod.su)]
            if mod.bias is not None:
                out.append((f"{name}.bias", mod.bias))
        elif isinstance(mod, RMSNorm):
            out.append((f"{name}.weight", mod.weight))
    return out


def load_continuous(model: Decoder, tensors: Dict[str, Tensor], source: str = "tensors") -> None:
    """Puts fitted values (``continuous_parameters`` names -> tensors, as a fine-tuned model holds them)
    into ``model``, whose quantised layers must be those they were fitted for; checks names and shapes."""
    own = dict(continuous_parameters(model))
    if sorted(own) != sorted(tensors):
        raise ValueError(f"{source}: fitted values for other layers than this model's")
    for name, t in own.items():
        if tuple(tensors[name].shape) != tuple(t.shape) or not tensors[name].is_floating_point():
            raise ValueError(f"{source}: {name} has shape {tuple(tensors[name].shape)}, expected {tuple(t.shape)}")
    _own_copies(model)
    with torch.no_grad():
        for name, t in continuous_parameters(model):
            t.copy_(tensors[name])


def _own_copies(model: Decoder) -> None:
    """Gives the model its own copies of the tensors fine-tuning moves: a decoder built from a weights
    dictionary shares its norm weights with that dictionary (and with other decoders built from it)."""
    for mod in model.modules():
        if isinstance(mod, TrellisLinear):
            mod.sv, mod.su = mod.sv.detach().clone(), mod.su.detach().clone()
            if mod.bias is not None:
                mod.bias = mod.bias.detach().clone()
        elif isinstance(mod, RMSNorm):
            mod.weight = torch.nn.Parameter(mod.weight.detach().clone(), requires_grad=False)


def _windows(ids: Sequence[int], window: int) -> List[Tensor]:
    chunks = [torch.tensor(list(ids[s:s + window])) for s in range(0, len(ids), window)]
    return [c for c in chunks if c.numel() >= 2]


def _kl(logits: Tensor, p: Tensor, neg_entropy: float) -> Tensor:
    """Mean KL(p || softmax(logits)) per position, p the reference's probabilities."""
    return neg_entropy - (p.float() * torch.log_softmax(logits.float(), dim=-1)).sum() / logits.shape[0]


def _order(n: int, steps: int, gen: torch.Generator) -> Iterator[int]:
    done = 0
    while done < steps:
        for i in torch.randperm(n, generator=gen).tolist()[: steps - done]:
            yield i
            done += 1


def finetune(model: Decoder, reference: Decoder, ids: Sequence[int], *, window: int = 256, steps: int = 200,
             lr: float = 2e-3, seed: int = 0, progress: bool = True,
             targets: Optional[Dict[int, Tuple[Tensor, float]]] = None) -> FinetuneReport:
    """Fits ``continuous_parameters(model)`` (in place) so that its next-token distributions on ``ids``
    approach ``reference``'s, one window of ``window`` tokens per Adam step, ``steps`` steps over the
    windows in random order (each once while there are windows left).  Returns the mean KL before and after
    on the first ``KL_WINDOWS`` of the windows it trains on.

    ``targets``, if given, is a dictionary of the reference's distributions by window that this call fills
    where it lacks a window: pass the same one to several calls with the same reference, ``ids`` and
    ``window`` (fine-tuning several quantisations of one model) and each window's distribution is computed
    once."""
    from tqdm.auto import tqdm

    if steps < 0 or not lr > 0 or window < 2:
        raise ValueError(f"finetune: need steps >= 0, lr > 0 and window >= 2, got {steps}, {lr}, {window}")
    chunks = _windows(ids, window)
    if not chunks:
        raise ValueError("finetune: need at least 2 calibration tokens")
    t0 = time.perf_counter()
    order = list(_order(len(chunks), steps, torch.Generator().manual_seed(seed)))
    used = sorted(set(order)) or [0]
    targets = {} if targets is None else targets
    with torch.no_grad():
        for i in tqdm([i for i in used if i not in targets], disable=not progress, desc="reference distributions",
                      unit="window"):
            lp = torch.log_softmax(reference.logits(chunks[i]).double(), dim=-1)
            targets[i] = (lp.exp().half(), float((lp.exp() * lp).sum()) / chunks[i].numel())
    scored = used[:KL_WINDOWS]

    def mean_kl() -> float:
        with torch.no_grad():
            return sum(float(_kl(model.fresh_logits(chunks[i]), *targets[i])) * chunks[i].numel() for i in scored) / \
                sum(chunks[i].numel() for i in scored)

    _own_copies(model)
    params = [t for _, t in continuous_parameters(model)]
    before = mean_kl()
    losses: List[float] = []
    for p in params:
        p.requires_grad_(True)
    try:
        opt = torch.optim.Adam(params, lr=lr)
        sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 0.5 * (1 + math.cos(math.pi * s / max(steps, 1))))
        bar = tqdm(order, disable=not progress, desc="fine-tuning", unit="step")
        for i in bar:
            loss = _kl(model.fresh_logits(chunks[i]), *targets[i])
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
            sched.step()
            losses.append(float(loss.detach()))
            bar.set_postfix_str(f"KL {sum(losses[-8:]) / len(losses[-8:]):.4f}", refresh=False)
    finally:
        for p in params:
            p.requires_grad_(False)
            p.grad = None
    return FinetuneReport(steps, before, mean_kl(), time.perf_counter() - t0, losses)
