"""Generation with a ``Decoder``: a batched prefill, then one step per token.

The per-token step is the native one (``native_step``) when the decoder's
projections are all quantised, else the Python model's: that step has static
shapes (one token, a cache of ``max_seq`` positions), so
``torch.compile(fullgraph=True)`` compiles it once and every later token runs
the compiled code.  The prompt goes through the eager model in one call.
Sampling is greedy, or by temperature and top-p with a seeded generator, and stops at the model's end
tokens (or the caller's) or at the token budget.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence

import torch
from torch import Tensor

from .decoder import KV_DTYPE, Decoder
from .native_step import MAX_ROWS, NativeStep, unsupported
from .draft_plan import Plan
from .drafts import ContextDrafts, accept, candidates, distribution


@dataclass
class Generation:
    """What one ``generate`` call produced and how long it took."""

    ids: List[int]
    stop: str                  # "eos", "length" or "context"
    prompt_tokens: int
    prompt_seconds: float
    decode_seconds: float      # for the tokens after the first
    first_token_seconds: float = 0.0
    logits: List[Tensor] = field(default_factory=list)  # with keep_logits: one (vocab,) per new token
    steps: int = 0             # calls of the per-token step (with verification in batches, fewer than tokens)

    @property
    def prompt_tokens_per_s(self) -> float:
        return self.prompt_tokens / self.prompt_seconds if self.prompt_seconds > 0 else float("inf")

    @property
    def tokens_per_s(self) -> float:
        n = len(self.ids) - 1
        return n / self.decode_seconds if n > 0 and self.decode_seconds > 0 else float("nan")

    @property
    def tokens_per_step(self) -> float:
        """Tokens after the first per call of the step: 1 without drafts, more when drafts were accepted."""
        return (len(self.ids) - 1) / self.steps if self.steps else float("nan")


def sample(logits: Tensor, temperature: float = 0.0, top_p: float = 1.0,
           generator: Optional[torch.Generator] = None) -> int:
    """One token from logits (vocab,): the most likely one at temperature 0, else drawn from the
    distribution at that temperature, restricted to the smallest set of tokens whose probability
    reaches top_p."""
    if temperature <= 0.0:
        return int(torch.argmax(logits))
    return int(torch.multinomial(distribution(logits, temperature, top_p), 1, generator=generator))


PROMPT_CHUNK = 512
"""Prompt tokens read in one call: a long prompt's activations (several of tokens x the MLP's width) would
otherwise take more memory than its cache, while chunks this long cost no more time a token."""


class Runner:
    """A decoder ready to generate: its cache, its per-token step.

    The step is the native one whenever the decoder allows it (``native=False``
    keeps the Python model's); the Python step is compiled unless
    ``compile=False`` (the same numbers, more time per token).  Keys and values
    are stored as ``cache_dtype``.

    The cache is contiguous, one page of the whole length (``Decoder.setup_cache``): a single sequence sized
    for its prompt and new tokens uses all of it, and the compiled step's fixed shapes then attend over one
    tensor with no page table to gather through.
    """

    def __init__(self, decoder: Decoder, *, compile: bool = True, native: bool = True,
                 cache_dtype: torch.dtype = KV_DTYPE) -> None:
        self.decoder = decoder.eval()
        self.compile = compile
        self.native = native
        self.cache_dtype = cache_dtype
        self._step: Optional[Callable[[Tensor, Tensor], Tensor]] = None
        self._native: Optional[NativeStep] = None
        # what the drafts of verification in batches cost and how often they are accepted, measured by every
        # generation of this runner for the next
        self.plan = Plan()

    @property
    def context(self) -> int:
        return self.decoder.cfg.context

    def positions_that_fit(self) -> int:
        """The most positions of a cache this process can give memory to now (at most the model's context)."""
        return self.decoder.positions_that_fit(self.cache_dtype)

    def prepare(self, max_seq: int) -> None:
        """A cache for max_seq positions (kept when it is already that size); ValueError, with nothing
        allocated, when it does not fit in memory."""
        if max_seq != self.decoder.max_seq or self.decoder.pages is None or not self.decoder.pages.fixed:
            self._step = None  # new shapes: compile again
            self._native = None  # new caches
        self.decoder.setup_cache(max_seq, dtype=self.cache_dtype)

    def _decode_step(self, token: Tensor, pos: Tensor) -> Tensor:
        return self.decoder(token, pos)[:, -1]

    def _compile_options(self) -> dict:
        # torch's guards already check every input's shape and strides before the compiled step runs, so the
        # wrapper's own checks of each intermediate would only repeat them on every token
        return {"options": {"size_asserts": False, "alignment_asserts": False}}

    def native_step(self) -> Optional[NativeStep]:
        """The native step for the current cache and head, or None when the Python step runs."""
        if not self.native:
            return None
        d = self.decoder
        if self._native is not None and self._native.head is d.head and self._native.pages is d.pages:
            return self._native
        self._native = NativeStep(d) if unsupported(d) is None else None
        return self._native

    def step(self, token: Tensor, pos: Tensor) -> Tensor:
        """Logits (1, vocab) of one token (1, 1) at position pos (1,), its key and value cached."""
        native = self.native_step()
        if native is not None:
            return native(token.reshape(-1), int(pos[0]))
        if self._step is None:
            fn = self._decode_step
            if self.compile:
                fn = torch.compile(fn, fullgraph=True, dynamic=False, **self._compile_options())
            self._step = fn
        return self._step(token, pos)

    @torch.inference_mode()
    def warm_up(self, max_seq: int) -> float:
        """Compiles the per-token step for a cache of max_seq positions (before anything is timed);
        returns the seconds it took.  The step it runs writes position 0, which a prefill rewrites.
        An eager runner has nothing to compile and runs no step."""
        self.prepare(max_seq)
        if self._step is not None or not self.compile or self.native_step() is not None:
            return 0.0
        t0 = time.perf_counter()
        self.step(torch.zeros(1, 1, dtype=torch.long), torch.zeros(1, dtype=torch.long))
        return time.perf_counter() - t0

    @torch.inference_mode()
    def prefill(self, ids: Sequence[int]) -> Tensor:
        """Logits (vocab,) after the prompt ids, which fill positions 0 .. len - 1 of the cache."""
        t = torch.tensor([list(ids)], dtype=torch.long)
        vocab = self.decoder.cfg.vocab_size
        if t.numel() and not 0 <= int(t.min()) <= int(t.max()) < vocab:
            bad = next(int(i) for i in t[0] if not 0 <= int(i) < vocab)
            raise ValueError(f"token id {bad} is outside the model's vocabulary (0..{vocab - 1}); the tokenizer and "
                             f"the model disagree")
        n = t.shape[1]
        if n == 0:
            raise ValueError("the prompt is empty")
        for a in range(0, n, PROMPT_CHUNK):
            logits = self.decoder(t[:, a:a + PROMPT_CHUNK], torch.arange(a, min(n, a + PROMPT_CHUNK)),
                                  last_only=True)
        return logits[0, -1]

    @torch.inference_mode()
    def generate(self, prompt: Sequence[int], max_new_tokens: int, *, temperature: float = 0.0, top_p: float = 1.0,
                 seed: Optional[int] = None, stop_ids: Optional[Sequence[int]] = None,
                 on_token: Optional[Callable[[int], None]] = None, keep_logits: bool = False,
                 max_seq: Optional[int] = None, speculate: int = 0, drafts=None) -> Generation:
        """New token ids after the prompt; ``on_token`` sees each one as soon as it is chosen.

        ``speculate`` (1..7) verifies up to that many drafted tokens with each step, from ``drafts`` (a
        ``drafts`` source; by default ``ContextDrafts``), when the native step runs: as many as pay at the
        costs and the acceptance measured so far (``self.plan``).  Greedy output is the same as without,
        sampled output has the same distribution.

        Raises ValueError when the prompt leaves no room in the model's context.
        """
        n = len(prompt)
        if n == 0:
            raise ValueError("the prompt is empty")
        if n >= self.context:
            raise ValueError(f"the prompt has {n} tokens; the model's context holds {self.context}, "
                             f"and at least one more is needed to generate")
        if not 0 <= speculate < MAX_ROWS:
            raise ValueError(f"speculate must be 0 to {MAX_ROWS - 1} drafted tokens a step, got {speculate}")
        want = n + max(0, max_new_tokens)
        size = min(self.context, max_seq or round_up(want, 256))
        if max_seq is None:   # the rounding only where it fits: the positions asked for are refused when they don't
            size = max(min(size, self.positions_that_fit()), min(want, self.context))
        self.warm_up(size)
        stops = set(self.decoder.cfg.eos_ids if stop_ids is None else stop_ids)
        gen = torch.Generator().manual_seed(seed) if seed is not None else None
        native = self.native_step() if speculate > 0 else None
        source = None
        if native is not None:
            source = drafts if drafts is not None else ContextDrafts()
            source.start(prompt, self.decoder.max_seq)
        t0 = time.perf_counter()
        logits = self.prefill(prompt)
        t1 = time.perf_counter()
        out: List[int] = []
        kept: List[Tensor] = []
        stop = "length"
        pos = n
        t2 = t1
        steps = 0
        chosen: Optional[int] = None   # a token already drawn (where a draft was turned down)

        def emit(tok: int) -> Optional[str]:
            """Takes one new token; the reason to stop, if any."""
            out.append(tok)
            if on_token is not None:
                on_token(tok)
            if tok in stops:
                return "eos"
            if len(out) >= max_new_tokens:
                return "length"
            if pos >= self.decoder.max_seq:
                return "context"
            return None

        while len(out) < max_new_tokens:
            if keep_logits:
                kept.append(logits.clone())
            tok = sample(logits, temperature, top_p, gen) if chosen is None else chosen
            chosen = None
            why = emit(tok)
            if len(out) == 1:
                t2 = time.perf_counter()
            if why is not None:
                stop = why
                break
            steps += 1
            if source is None:
                logits = self.step(torch.tensor([[tok]]), torch.tensor([pos]))[0]
                pos += 1
                continue
            # The token and the drafts after it in one step: rows at positions pos, pos + 1, ...
            t_step = time.perf_counter()
            room = min(speculate, max_new_tokens - len(out), self.decoder.max_seq - pos - 1)
            choice = self.plan.choose(candidates(source, list(prompt) + out, room, self.plan), room)
            drafted = choice.tokens
            t_main = time.perf_counter()
            rows = native(torch.tensor([tok] + drafted), pos)
            self.plan.timed_main(len(drafted) + 1, time.perf_counter() - t_main)
            pos += 1
            logits = rows[0]
            new = 1
            for i, d in enumerate(drafted):
                tok, kept_draft = accept(rows[i], d, temperature, top_p, gen)
                self.plan.observe(choice.keys[i], kept_draft)
                if not kept_draft:
                    chosen = tok
                    break
                if keep_logits:
                    kept.append(rows[i].clone())
                why = emit(d)
                new += 1
                pos += 1
                logits = rows[i + 1]
                if why is not None:
                    break
            else:
                if choice.left_out is not None and temperature <= 0.0:
                    # greedy: the draft it made but left out would have stood if it is the model's next token
                    self.plan.observe(choice.left_out[1], int(torch.argmax(logits)) == choice.left_out[0])
            self.plan.timed_step(new, time.perf_counter() - t_step)
            if why is not None:
                stop = why
                break
        t3 = time.perf_counter()
        return Generation(out, stop, n, t1 - t0, t3 - t2, t2 - t0, kept, steps)


def round_up(n: int, step: int) -> int:
    """n rounded up to a multiple of step."""
    return (n + step - 1) // step * step
