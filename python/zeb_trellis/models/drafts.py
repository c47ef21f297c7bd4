"""Drafts for verification in batches: tokens guessed cheaply, then checked by the model in one step.

A draft source proposes up to k tokens to follow the context; the model runs
the next token and the drafts in one native step (each row with the bits of a
step of its own), and ``accept`` decides row by row whether a drafted token
stands.  Greedy decoding keeps a draft exactly when it is the model's own
choice, so its output is the plain greedy output; sampling keeps it by the
rule of speculative sampling, which leaves the output distribution unchanged.

Two sources: ``ContextDrafts`` (what followed the longest earlier match of the
last tokens in the prompt and the text so far: no second model) and
``ModelDrafts`` (a smaller model of the same vocabulary, drafting greedily).
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple

import torch
from torch import Tensor

from .decoder import Decoder


def distribution(logits: Tensor, temperature: float, top_p: float) -> Tensor:
    """The distribution (float64) that sampling at this temperature and top-p draws from: softmax of
    logits / temperature, restricted to the smallest set of tokens whose probability reaches top_p."""
    z = logits.double()
    # Shifted to a largest logit of 0 before dividing: a temperature so small that the division overflows then
    # leaves the most likely tokens at 0 and sends the rest to -inf (greedy), rather than inf - inf = nan.
    probs = torch.softmax((z - z.max()) / temperature, dim=-1)
    if top_p < 1.0:
        probs = top_p_rows(probs[None], top_p)[0]
    return probs / probs.sum()


def top_p_rows(probs: Tensor, top_p: float) -> Tensor:
    """The rows of probs (batch, vocab) cut to the smallest set of tokens whose mass reaches top_p (not scaled
    back to a sum of 1)."""
    # The few hundred likeliest tokens nearly always hold that mass: only they are sorted (a sort of the whole
    # vocabulary costs more than a decode step), and a whole row only where they fall short.
    p, idx = torch.topk(probs, min(probs.shape[-1], 512), dim=-1)
    out = top_p_cut(p, idx, probs.shape[-1], top_p)
    short = p.sum(-1) < top_p
    if bool(short.any()):
        out[short] = top_p_cut(*torch.sort(probs[short], dim=-1, descending=True), probs.shape[-1], top_p)
    return out


def top_p_cut(p: Tensor, idx: Tensor, width: int, top_p: float) -> Tensor:
    """Probabilities p (sorted descending along the last dimension, at vocabulary positions idx) put back at
    their positions of a vocabulary of ``width``, with only the smallest set whose mass reaches top_p kept."""
    keep = torch.cumsum(p, -1) - p < top_p      # tokens before which the mass is still short of top_p
    return torch.zeros(*p.shape[:-1], width, dtype=p.dtype).scatter_(-1, idx, p * keep)


def accept(logits: Tensor, drafted: int, temperature: float, top_p: float,
           generator: Optional[torch.Generator]) -> Tuple[int, bool]:
    """(token, drafted token kept) for one row of the model's logits.

    Greedy: the model's choice, kept when it is the draft.  Sampling (drafts are point guesses): the draft
    stands with its probability p(draft); otherwise the token is drawn from p with the draft left out, so
    every token keeps probability p(token) overall.
    """
    if temperature <= 0.0:
        tok = int(torch.argmax(logits))
        return tok, tok == drafted
    probs = distribution(logits, temperature, top_p)
    if float(torch.rand((), generator=generator, dtype=torch.float64)) < float(probs[drafted]):
        return drafted, True
    probs[drafted] = 0.0
    return int(torch.multinomial(probs / probs.sum(), 1, generator=generator)), False


class ContextDrafts:
    """Drafts copied from the context: the tokens that followed the latest earlier occurrence of its last
    ``max_ngram`` tokens (or, failing that, of fewer).  A shorter match is a weaker guess, so it drafts
    fewer tokens: 2**(n-1) for a match of n tokens, all k for a match of max_ngram."""

    def __init__(self, max_ngram: int = 4) -> None:
        self.max_ngram = max_ngram
        self.tokens: List[int] = []
        # n -> n-gram -> where its latest occurrence that has a following token starts
        self.index: List[Dict[Tuple[int, ...], int]] = [{} for _ in range(max_ngram + 1)]

    def start(self, prompt: Sequence[int], max_seq: int) -> None:
        self.tokens = []
        self.index = [{} for _ in range(self.max_ngram + 1)]

    def _extend(self, context: Sequence[int]) -> None:
        for t in context[len(self.tokens):]:
            i = len(self.tokens)
            self.tokens.append(int(t))
            for n in range(1, min(self.max_ngram, i) + 1):
                self.index[n][tuple(self.tokens[i - n:i])] = i - n

    def propose(self, context: Sequence[int], k: int) -> List[int]:
        self._extend(context)
        toks = self.tokens
        for n in range(min(self.max_ngram, len(toks)), 0, -1):
            j = self.index[n].get(tuple(toks[-n:]))
            if j is not None:
                take = k if n == self.max_ngram else min(k, 2 ** (n - 1))
                return toks[j + n:j + n + take]
        return []


class ModelDrafts:
    """Drafts from a smaller decoder of the same vocabulary, greedy, through its own runner and cache."""

    def __init__(self, runner) -> None:
        self.runner = runner
        self.cached: List[int] = []   # the tokens whose keys and values its cache holds, from position 0

    @property
    def decoder(self) -> Decoder:
        return self.runner.decoder

    def start(self, prompt: Sequence[int], max_seq: int) -> None:
        if max_seq > self.decoder.cfg.context:
            raise ValueError(f"the draft model's context holds {self.decoder.cfg.context} positions; this "
                             f"generation needs {max_seq}")
        self.runner.prepare(max_seq)
        self.cached = []

    @torch.inference_mode()
    def propose(self, context: Sequence[int], k: int) -> List[int]:
        if k <= 0:
            return []
        common = 0
        limit = min(len(self.cached), len(context) - 1)
        while common < limit and self.cached[common] == context[common]:
            common += 1
        todo = list(context[common:])
        ids = torch.tensor([todo])
        logits = self.decoder(ids, torch.arange(common, len(context)), last_only=True)[0, -1]
        self.cached = list(context)
        drafts: List[int] = []
        while True:
            d = int(torch.argmax(logits))
            drafts.append(d)
            if len(drafts) == k or len(self.cached) >= self.decoder.max_seq:
                return drafts
            logits = self.runner.step(torch.tensor([[d]]), torch.tensor([len(self.cached)]))[0]
            self.cached.append(d)
