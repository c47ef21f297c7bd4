"""Scoring a model against a reference on a text: perplexity, KL divergence, top-1 agreement, speed."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Dict, List, Sequence

import torch
from tqdm.auto import tqdm

from .decoder import Decoder


@dataclass
class Scores:
    """Scores of one model on a text, against the reference (unquantised) model."""

    name: str
    perplexity: float
    kl: float            # mean KL(reference || model) of the next-token distributions, nats
    top1: float          # fraction of positions where the two models' most likely next tokens agree
    prefill_tok_s: float
    tokens: int


@torch.no_grad()
def evaluate(reference: Decoder, models: Dict[str, Decoder], ids: Sequence[int], window: int = 256,
             progress: bool = False) -> List[Scores]:
    """Perplexity, KL divergence and top-1 agreement on ``ids``, in non-overlapping windows of ``window`` tokens.

    Every window is scored by the reference and by each model; the first
    scores row is the reference's own (KL 0, agreement 1).
    """
    everyone = {"reference": reference, **models}
    nll = {k: 0.0 for k in everyone}
    kl = {k: 0.0 for k in everyone}
    agree = {k: 0 for k in everyone}
    secs = {k: 0.0 for k in everyone}
    seen = 0
    counted = 0
    for start in tqdm(range(0, len(ids) - 1, window), disable=not progress, desc="scoring", unit="window"):
        chunk = torch.tensor(list(ids[start:start + window + 1]))
        if chunk.numel() < 2:
            break
        inp, tgt = chunk[:-1], chunk[1:]
        ref_lp = None
        for k, m in everyone.items():
            t0 = time.perf_counter()
            logits = m.logits(inp)
            secs[k] += time.perf_counter() - t0
            lp = torch.log_softmax(logits.double(), dim=-1)
            nll[k] += float(-lp.gather(1, tgt[:, None]).sum())
            if ref_lp is None:   # the reference against itself: KL 0, every position agreeing
                ref_lp, ref_p, ref_top = lp, lp.exp(), lp.argmax(-1)
                agree[k] += tgt.numel()
                continue
            kl[k] += float((ref_p * (ref_lp - lp)).sum())
            agree[k] += int((lp.argmax(-1) == ref_top).sum())
        counted += tgt.numel()
        seen += inp.numel()
    return [Scores(k, math.exp(nll[k] / counted), kl[k] / counted, agree[k] / counted, seen / secs[k], counted)
            for k in everyone]
