"""How many drafted tokens a step pays for, from what the steps so far measured.

A step that verifies k drafts runs k + 1 rows through the model; it yields 1 + (the drafts accepted before the
first one turned down) tokens.  ``Plan`` keeps three running estimates:

- the seconds of one call of the model's step for each row count (``main``), timed call by call;
- the seconds a draft source takes to give its next draft (``draft``, per kind of source);
- the probability that a draft is accepted given that the ones before it were, per key that the source gives
  with each draft (its kind and how confident it is: the draft model's probability of its token, the length
  of the context match), with a prior at that confidence moved by the kind's own acceptance.

``Plan.choose`` takes drafts from a source one at a time and keeps the number k that maximises the expected
tokens of the step minus ``rate`` times its seconds, where ``rate`` is the tokens a second that the steps so
far achieved: the k that most raises the long-run tokens a second (a ratio maximised by Dinkelbach's rule).
Drafts cost their source's seconds only while they are taken, so it stops taking them as soon as no number of
further drafts, at the acceptance the last one had, would pay for its rows and its draft steps.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Dict, Hashable, Iterator, List, Optional, Tuple

EMA = 0.3
"""Weight of the latest measurement in a running estimate of seconds (a step's cost follows the cache's length
and the machine's load)."""
KEEP = 0.97
"""What an acceptance count keeps of the past per observation: about the last 30 observations of a key."""
ROW_SHARE = 0.2
"""What a row adds to a step's seconds, as a share of a one-row step, until row counts on both sides are
measured (products that read each weight once for all rows: about this on the machines measured)."""
PRIOR_WEIGHT = 2.0
"""Observations that a key's prior acceptance weighs."""

KIND_PRIOR = {"context": 0.5, "model": 0.6}
"""A kind's acceptance before anything is measured."""


Key = Tuple[Hashable, ...]
"""A draft's key: (its source's kind, then whatever its acceptance depends on, a prior probability last)."""


def kind_key(kind: Hashable) -> Key:
    """The key that counts all of a kind's drafts together."""
    return (kind, "all", KIND_PRIOR.get(kind, 0.5))


@dataclass
class Plan:
    """Running estimates of costs and acceptance (see the module's doc), kept across generations."""

    main: Dict[int, float] = field(default_factory=dict)    # rows -> seconds of a call of the model's step
    draft: Dict[Hashable, float] = field(default_factory=dict)   # kind -> seconds of one draft
    hits: Dict[Key, float] = field(default_factory=dict)    # key -> accepted (decayed count)
    tries: Dict[Key, float] = field(default_factory=dict)   # key -> verified (decayed count)
    step_tokens: float = 0.0    # running estimates of a step's tokens and seconds: their ratio is the rate
    step_seconds: float = 0.0

    # -- estimates --------------------------------------------------------------------------------------
    def main_cost(self, rows: int) -> float:
        """Seconds of a call of ``rows`` rows: measured; else between the nearest measured row counts on either
        side, on the line through them; else from the nearest one, each row adding ``ROW_SHARE`` of a one-row
        call; else 0 (nothing measured yet)."""
        if rows in self.main:
            return self.main[rows]
        below = max((b for b in self.main if b < rows), default=None)
        above = min((b for b in self.main if b > rows), default=None)
        if below is not None and above is not None:
            lo, hi = self.main[below], self.main[above]
            return lo + (hi - lo) * (rows - below) / (above - below)
        near = below if below is not None else above
        if near is None:
            return 0.0
        return self.main[near] * (1 + ROW_SHARE * (rows - 1)) / (1 + ROW_SHARE * (near - 1))

    def alpha(self, key: Key) -> float:
        """Probability that a draft of this key is accepted, given that the drafts before it were: its own
        counts, from its prior moved by as much as its kind's acceptance so far departs from the kind's prior
        (a text whose guesses are kept more often than supposed keeps them more often at every confidence, and a
        generation is too short to learn each key from its prior alone)."""
        prior = float(key[-1])
        if key[1] != "all":
            kind = key[0]
            prior = min(0.99, max(0.01, prior + self.kind_alpha(kind) - KIND_PRIOR.get(kind, 0.5)))
        return (self.hits.get(key, 0.0) + PRIOR_WEIGHT * prior) / (self.tries.get(key, 0.0) + PRIOR_WEIGHT)

    def kind_alpha(self, kind: Hashable) -> float:
        """Acceptance of all of a kind's drafts together (the expectation before a draft's own key is known)."""
        return self.alpha(kind_key(kind))

    def rate(self) -> float:
        """Tokens a second of the steps so far (0 before any: every draft is then worth taking)."""
        return self.step_tokens / self.step_seconds if self.step_seconds > 0 else 0.0

    # -- measurements -----------------------------------------------------------------------------------
    def timed_main(self, rows: int, seconds: float) -> None:
        self.main[rows] = running(self.main.get(rows), seconds)

    def timed_step(self, tokens: int, seconds: float) -> None:
        """A whole step (drafting, the model's call, the checks): ``tokens`` new tokens in ``seconds``."""
        first = self.step_seconds == 0.0
        self.step_tokens = running(None if first else self.step_tokens, float(tokens))
        self.step_seconds = running(None if first else self.step_seconds, seconds)

    def observe(self, key: Key, accepted: bool) -> None:
        """Whether a draft of this key was accepted (the drafts before it having been)."""
        for k in (key, kind_key(key[0])):
            self.hits[k] = self.hits.get(k, 0.0) * KEEP + float(accepted)
            self.tries[k] = self.tries.get(k, 0.0) * KEEP + 1.0

    # -- the choice -------------------------------------------------------------------------------------
    def choose(self, drafts: Iterator[Tuple[int, Key]], room: int) -> "Choice":
        """The drafts worth verifying, taken from ``drafts`` ((token, key) pairs, each computed only when
        asked for) up to ``room`` of them; see the module's doc.  The first draft is always made: it keeps a
        draft model's cache up to date, and whether it would have been accepted is measured even when it is
        left out."""
        rate = self.rate()
        taken: List[int] = []
        keys: List[Key] = []
        value = 0.0          # expected tokens beyond the first, taking all the drafts so far
        reach = 1.0          # probability that every draft so far is accepted
        best, best_value = 0, -rate * self.main_cost(1)
        while len(taken) < room:
            if taken and not self._more_pays(value, reach, self.alpha(keys[-1]), len(taken), room, best_value,
                                             rate, keys[-1][0]):
                break
            t0 = time.perf_counter()
            try:
                token, key = next(drafts)
            except StopIteration:
                break
            self.draft[key[0]] = running(self.draft.get(key[0]), time.perf_counter() - t0)
            reach *= self.alpha(key)
            value += reach
            taken.append(token)
            keys.append(key)
            v = value - rate * self.main_cost(len(taken) + 1)
            if v > best_value:
                best, best_value = len(taken), v
        return Choice(taken[:best], keys[:best], (taken[best], keys[best]) if len(taken) > best else None)

    def _more_pays(self, value: float, reach: float, expect: float, have: int, room: int, best_value: float,
                   rate: float, kind: Hashable) -> bool:
        """Whether some number m of further drafts, each accepted with probability ``expect``, would beat
        ``best_value`` once their rows and their m draft calls are counted."""
        step = self.draft.get(kind, 0.0)
        for m in range(1, room - have + 1):
            reach *= expect
            value += reach
            if value - rate * (self.main_cost(have + m + 1) + m * step) > best_value:
                return True
        return False


@dataclass
class Choice:
    """What ``Plan.choose`` chose: the drafts to verify and their keys, and the first draft it made but left
    out (whose acceptance the step can still tell, when the drafts before it are all accepted)."""

    tokens: List[int]
    keys: List[Key]
    left_out: Optional[Tuple[int, Key]] = None


def running(old: Optional[float], new: float) -> float:
    """A running estimate (of seconds, of a step's tokens), moved towards the latest measurement."""
    return new if old is None else old + EMA * (new - old)
