"""What every stage that runs or fits a model needs around it: the model in eval mode with its parameters
frozen, and Adam that keeps the values best on held-out windows."""

from __future__ import annotations

import contextlib
import math
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence

import torch
from torch import Tensor, nn


@contextlib.contextmanager
def evaluating(module: nn.Module, freeze: bool = False) -> Iterator[None]:
    """The module in eval mode for the block (no dropout, whatever the caller had), with ``freeze`` none of
    its parameters requiring grad (a transformers model's all do by default, and a stage that fits a few
    tensors needs gradients for those alone); both restored afterwards."""
    frozen = [(p, p.requires_grad) for p in module.parameters()] if freeze else []
    for p, _ in frozen:
        p.requires_grad_(False)
    was_training = module.training
    module.eval()
    try:
        yield
    finally:
        for p, wanted in frozen:
            p.requires_grad_(wanted)
        module.train(was_training)


@contextlib.contextmanager
def timed(seconds: Dict[str, float], name: str) -> Iterator[None]:
    """Adds the wall time of the block it wraps to ``seconds[name]``: a stage's account, however often it runs."""
    t0 = time.perf_counter()
    try:
        yield
    finally:
        seconds[name] = seconds.get(name, 0.0) + time.perf_counter() - t0


@dataclass
class Fit:
    """What ``fit_keeping_best`` did: the held-out score of the starting values and of every check
    (``scores[0]`` is the start), the best of them, the step it was reached at (0: the start) and the
    optimised tensors' values then."""

    scores: List[float]
    best: float
    best_step: int
    kept: List[Tensor] = field(default_factory=list)


def fit_keeping_best(groups: List[Dict[str, Any]], loss: Callable[[int], Tensor], held_out: Callable[[], float],
                     steps: int, every: int, *, trained: Sequence[Tensor] = (),
                     after_step: Callable[[int, Tensor], None] = lambda step, loss: None,
                     on_worse: Optional[Callable[[List[Tensor]], None]] = None) -> Fit:
    """Adam over the parameter groups ``groups`` for ``steps`` steps on a cosine schedule, checking
    ``held_out()`` (lower is better) at the start, every ``every`` steps and at the end, and keeping the
    optimised values of the best check.

    ``loss(step)`` (steps count from 1) gives the step's loss with its backward done and the gradients on
    the groups' tensors (from ``trained``, when those are other tensors, it passes them on itself).
    ``after_step(step, loss)`` runs after each optimiser step, before that step's check.  ``on_worse(kept)``: where given, a check no better than the best before the
    last step halves the rate, forgets Adam's moments and is given the best values to go back to.
    ``trained`` (the groups' tensors unless given) require grad during the run and not after it, and lose
    their gradients.  The values are left where the run ended: put ``kept`` back to keep the best."""
    params = [p for g in groups for p in g["params"]]
    trained = list(trained) or params
    scores = [held_out()]
    fit = Fit(scores, scores[0], 0, [p.detach().clone() for p in params])
    for p in trained:
        p.requires_grad_(True)
    try:
        opt = torch.optim.Adam(groups)
        sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 0.5 * (1 + math.cos(math.pi * s / max(steps, 1))))
        for step in range(1, steps + 1):
            opt.zero_grad(set_to_none=True)
            value = loss(step)
            opt.step()
            sched.step()
            after_step(step, value)
            if step % every == 0 or step == steps:
                scores.append(held_out())
                if scores[-1] < fit.best:
                    fit.best, fit.best_step = scores[-1], step
                    for kept, p in zip(fit.kept, params):
                        kept.copy_(p.detach())   # over the last best: no second copy of what is fitted
                elif on_worse is not None and step < steps:
                    # The last stretch made unseen text worse: go back to the best values and go on at half
                    # the rate (the schedule scales its base rate), so a rate too fast for this model costs a
                    # few checks rather than the run.
                    sched.base_lrs = [r * 0.5 for r in sched.base_lrs]
                    opt.state.clear()
                    on_worse(fit.kept)
    finally:
        for p in trained:
            p.requires_grad_(False)
            p.grad = None
    return fit
