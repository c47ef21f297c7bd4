"""One request's state in the batch: its prompt, how it samples, what it has generated, and where its
events go."""

from __future__ import annotations

import secrets
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple

import torch

from ..models.text_stream import TextStream


@dataclass
class Sampling:
    """How a request chooses its tokens and when it stops."""

    max_tokens: int
    temperature: float = 1.0     # 0: greedy
    top_p: float = 1.0
    seed: Optional[int] = None   # None: a seed of its own, drawn at random
    stop: Tuple[str, ...] = ()


@dataclass
class Event:
    """What a request has to tell its client after a step: new text, and at the end why it ended (or the
    error that ended it)."""

    text: str = ""
    finish_reason: Optional[str] = None   # "stop" or "length"
    completion_tokens: int = 0
    error: Optional[str] = None


@dataclass(eq=False)
class Job:
    """A request from its arrival to its end.  ``deliver`` is called from the scheduler's thread; it must
    hand the event over to the client's side without blocking."""

    prompt: List[int]
    sampling: Sampling
    deliver: Callable[[Event], None]
    text: TextStream
    generator: torch.Generator = field(init=False)
    slot: Optional[int] = None
    prefilled: int = 0                     # prompt tokens already in the cache
    tokens: List[int] = field(default_factory=list)
    cancelled: bool = False                # the client went away: the slot is freed at the next step
    finished: bool = False

    def __post_init__(self) -> None:
        seed = self.sampling.seed if self.sampling.seed is not None else secrets.randbits(63)
        self.generator = torch.Generator().manual_seed(seed % 2 ** 64)

    @property
    def reading_prompt(self) -> bool:
        return self.prefilled < len(self.prompt)

    @property
    def next_position(self) -> int:
        """The cache position of the last token chosen, which the next step feeds."""
        return len(self.prompt) + len(self.tokens) - 1
