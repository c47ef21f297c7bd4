"""Drafts for verification in batches: tokens guessed cheaply, then checked by the model in one step.

A draft source proposes up to k tokens to follow the context; the model runs
the next token and the drafts in one native step (each row with the bits of a
step of its own), and ``accept`` decides row by row whether a drafted token
stands.  Greedy decoding keeps a draft exactly when it is the model's own
choice, so its output is the plain greedy output; sampling keeps it by the
rule of speculative sampling, which leaves the output distribution unchanged.

Three sources: ``ContextDrafts`` (what followed the longest earlier match of
the last tokens in the prompt and the text so far: no second model),
``ModelDrafts`` (a smaller model of the same vocabulary, drafting greedily on
its own native step and cache) and ``BothDrafts`` (the context's where it has
a match that is accepted as often as the model's drafts, else the model's).
Each gives its drafts one at a time with a key saying what their acceptance
depends on, so that ``draft_plan.Plan`` takes only as many as pay.
"""

from __future__ import annotations

from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import torch
from torch import Tensor

from ..sampling import draw_by_mass
from .decoder import Decoder
from .draft_plan import Key, Plan
from .native_step import MAX_ROWS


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


FIRST_CUT = 512
"""The likeliest tokens of a row sorted first for top-p: they nearly always hold the mass (a sort of the whole
vocabulary costs more than a decode step)."""


def top_p_rows(probs: Tensor, top_p: float) -> Tensor:
    """The rows of probs (batch, vocab) cut to the smallest set of tokens whose mass reaches top_p (not scaled
    back to a sum of 1)."""
    # only the FIRST_CUT likeliest tokens are sorted, and a whole row only where they fall short
    p, idx = torch.topk(probs, min(probs.shape[-1], FIRST_CUT), dim=-1)
    out = top_p_cut(p, idx, probs.shape[-1], top_p)
    short = p.sum(-1) < top_p
    if bool(short.any()):
        out[short] = top_p_cut(*torch.sort(probs[short], dim=-1, descending=True), probs.shape[-1], top_p)
    return out


def sample_top_p_rows(probs: Tensor, top_p: float, generator: torch.Generator) -> Tensor:
    """One token id per row of probs (batch, vocab), drawn from the row's ``top_p_rows`` distribution (scaled
    back to a sum of 1): the inverse of the kept tokens' cumulative mass at one uniform number a row.  Only the
    likeliest tokens are sorted, as in ``top_p_rows``, and nothing else passes over the whole vocabulary: a
    multinomial draw from the cut rows would put them back in vocabulary order and draw an exponential number
    for every entry, which costs more than the model's step.  A row whose likeliest ``FIRST_CUT`` tokens fall
    short of top_p takes its likeliest 8192, and one still short is sorted whole."""
    u = torch.rand(probs.shape[0], 1, generator=generator, dtype=probs.dtype)
    width = probs.shape[-1]
    out = torch.empty(probs.shape[0], dtype=torch.long)
    rows = torch.arange(probs.shape[0])
    for k in (FIRST_CUT, 8192, width):
        part = probs if rows.numel() == probs.shape[0] else probs[rows]
        p, idx = torch.topk(part, k, dim=-1) if k < width else torch.sort(part, dim=-1, descending=True)
        whole = k >= width   # a vocabulary of fewer tokens is sorted whole at once
        done = (p.sum(-1) >= top_p) | whole
        out[rows[done]] = _inverse_mass(p[done], idx[done], top_p, u[rows[done]])
        rows = rows[~done]
        if whole or not rows.numel():
            break
    return out


def _inverse_mass(p: Tensor, idx: Tensor, top_p: float, u: Tensor) -> Tensor:
    """The token of each row (p sorted descending, at vocabulary positions idx) whose cumulative kept mass first
    exceeds u (batch, 1) times the row's kept mass: a token outside the top-p set, or of zero probability, is
    never taken."""
    j = draw_by_mass(p * _kept(p, top_p), u)
    return idx.gather(-1, j[:, None])[:, 0]


def top_p_cut(p: Tensor, idx: Tensor, width: int, top_p: float) -> Tensor:
    """Probabilities p (sorted descending along the last dimension, at vocabulary positions idx) put back at
    their positions of a vocabulary of ``width``, with only the smallest set whose mass reaches top_p kept."""
    return torch.zeros(*p.shape[:-1], width, dtype=p.dtype).scatter_(-1, idx, p * _kept(p, top_p))


def _kept(p: Tensor, top_p: float) -> Tensor:
    """Which tokens of p (sorted descending) the top-p set keeps: those before which the mass is still short of
    top_p."""
    return torch.cumsum(p, -1) - p < top_p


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
    ``max_ngram`` tokens (or, failing that, of fewer).  Each draft's key holds the match's length (a shorter
    match is a weaker guess): how many of them pay is the plan's to say, from how often drafts of that length
    were accepted."""

    kind = "context"

    def __init__(self, max_ngram: int = 8) -> None:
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

    def match(self, context: Sequence[int], k: int) -> Tuple[int, List[int]]:
        """(n, up to k tokens that followed the latest earlier occurrence of the context's last n tokens), n
        the longest such match; (0, []) when there is none."""
        self._extend(context)
        toks = self.tokens
        for n in range(min(self.max_ngram, len(toks)), 0, -1):
            j = self.index[n].get(tuple(toks[-n:]))
            if j is not None:
                return n, toks[j + n:j + n + k]
        return 0, []

    def candidates(self, context: Sequence[int], k: int, plan: Optional[Plan] = None) -> Iterator[Tuple[int, Key]]:
        n, toks = self.match(context, k)
        key = (self.kind, n, CONTEXT_PRIOR.get(n, CONTEXT_PRIOR[max(CONTEXT_PRIOR)]))
        return iter([(t, key) for t in toks])


CONTEXT_PRIOR = {1: 0.2, 2: 0.35, 3: 0.5, 4: 0.65, 5: 0.75, 6: 0.8, 7: 0.85, 8: 0.9}
"""A context match's acceptance before any is measured, by its length (the last for every longer one)."""

CONFIDENCE = (0.2, 0.4, 0.6, 0.8, 0.9, 0.95, 0.98)
"""Where the draft model's probability of its own token is cut into the keys of its drafts."""


def confidence_key(p: float) -> Key:
    """The key of a model draft whose token had probability p in the draft model: (its band, a prior
    acceptance at the middle of the band)."""
    i = sum(p >= c for c in CONFIDENCE)
    edges = (0.0,) + CONFIDENCE + (1.0,)
    return ("model", i, (edges[i] + edges[i + 1]) / 2)


class ModelDrafts:
    """Drafts from a smaller decoder of the same vocabulary, greedy, on its own runner (the native step where
    the decoder's projections are quantised) and cache.

    ``cached`` are the tokens the draft's cache holds, from position 0: the context it last drafted after and
    the drafts it ran.  A later context shares a prefix with them (the drafts the model accepted); the rest of
    the draft's cache is written over from there, so after a step that turned drafts down it holds only the
    accepted ones."""

    kind = "model"

    def __init__(self, runner) -> None:
        self.runner = runner
        self.cached: List[int] = []

    @property
    def decoder(self) -> Decoder:
        return self.runner.decoder

    def start(self, prompt: Sequence[int], max_seq: int) -> None:
        if max_seq > self.decoder.cfg.context:
            raise ValueError(f"the draft model's context holds {self.decoder.cfg.context} positions; this "
                             f"generation needs {max_seq}")
        self.runner.prepare(max_seq)
        self.cached = []

    def _catch_up(self, context: Sequence[int]):
        """Logits (vocab,) after the context, the draft's cache brought up to it from the prefix it shares."""
        common = 0
        limit = min(len(self.cached), len(context) - 1)   # the last token is always run: its logits are needed
        while common < limit and self.cached[common] == context[common]:
            common += 1
        todo = list(context[common:])
        native = self.runner.native_step()
        if native is None or len(todo) > CATCH_UP_STEPS * MAX_ROWS:
            logits = self.decoder(torch.tensor([todo]), torch.arange(common, len(context)), last_only=True)[0, -1]
        else:   # a few tokens (those accepted since the last draft): rows of the native step
            for s in range(0, len(todo), MAX_ROWS):
                logits = native(torch.tensor(todo[s:s + MAX_ROWS]), common + s)[-1]
        self.cached = list(context)
        return logits

    @torch.inference_mode()
    def candidates(self, context: Sequence[int], k: int, plan: Optional[Plan] = None) -> Iterator[Tuple[int, Key]]:
        """Up to k greedy drafts, each computed when asked for (so ``cached`` holds what was run)."""
        if k <= 0:
            return
        logits = self._catch_up(context)
        for j in range(k):
            d = int(torch.argmax(logits))
            p = 1.0 / float(torch.exp(logits.float() - logits[d]).sum())
            yield d, confidence_key(p)
            if j + 1 == k or len(self.cached) >= self.decoder.max_seq:
                return
            logits = self.runner.step(torch.tensor([[d]]), torch.tensor([len(self.cached)]))[0]
            self.cached.append(d)


CATCH_UP_STEPS = 3
"""Native calls (of up to MAX_ROWS tokens) that bring a draft model up to the context; past that the Python
model runs the tokens in one call (a prompt)."""


class BothDrafts:
    """The context's drafts where it has a match whose length has been accepted about as often as the model's
    drafts (within what a draft step of the model costs in tokens: the context's cost nothing to make; a length
    seldom verified yet is tried), else the draft model's; where the context's run out before k, the model
    drafts on after them."""

    kind = "both"

    def __init__(self, model: ModelDrafts, context: Optional[ContextDrafts] = None) -> None:
        self.model = model
        self.context = context if context is not None else ContextDrafts()

    def start(self, prompt: Sequence[int], max_seq: int) -> None:
        self.context.start(prompt, max_seq)
        self.model.start(prompt, max_seq)

    def candidates(self, context: Sequence[int], k: int, plan: Plan) -> Iterator[Tuple[int, Key]]:
        taken: List[int] = []
        guesses = list(self.context.candidates(context, k, plan))
        # The context's draft is free, the model's costs a draft step: worth the tokens the steps so far made in
        # that time.  A match length seldom verified yet is tried: its prior alone would never be measured.
        model_step = plan.rate() * plan.draft.get(self.model.kind, 0.0)
        if guesses and (plan.tries.get(guesses[0][1], 0.0) < TRY_CONTEXT
                        or plan.alpha(guesses[0][1]) + model_step >= plan.kind_alpha(self.model.kind)):
            for t, key in guesses:
                taken.append(t)
                yield t, key
        if len(taken) < k:
            yield from self.model.candidates(list(context) + taken, k - len(taken), plan)


TRY_CONTEXT = 3
"""Verifications of a context match length below which ``BothDrafts`` drafts from the context anyway."""


def candidates(source, context: Sequence[int], k: int, plan: Plan) -> Iterator[Tuple[int, Key]]:
    """A source's drafts with their keys; a source that only proposes (``propose(context, k)``: a list) gives
    them all under one key of its own."""
    if hasattr(source, "candidates"):
        return source.candidates(context, k, plan)
    return iter([(t, ("given", 0.5)) for t in source.propose(context, k)])
