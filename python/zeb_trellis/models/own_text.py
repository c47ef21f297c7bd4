"""Calibration text the unquantised model writes itself.

Statistics measured on the text a user happens to have (licences, say) fit that
kind of text; text sampled from the model's own distribution covers what the
model does in general, needs no data set, and is the calibration when the user
gives none.  Rows of a batch start from varied short openings (encoded as any
text is, so after the start token where the model expects one) and are sampled at temperature 1 with
a top-p cut that drops the tail's rare garbage; a row that ends its text goes on
with the next opening, as documents follow one another in training data.
"""

from __future__ import annotations

from typing import List, Optional, Sequence

import torch
from torch import Tensor
from tqdm.auto import tqdm

from .decoder import Decoder, in_source_precision
from .drafts import sample_top_p_rows
from .tokenizer import Tokenizer

OPENINGS = (
    "", "The", "In", "Once upon a time", "def ", "import ", "# ", "Chapter 1", "Dear", "Q:", "Abstract",
    "Recipe:", "The following", "Introduction", "1.", "How to", "It was", "According to", "User:", "class ",
    "Step 1:", "Note:", "When", "Summary", "SELECT", "<html>", "Title:", "Yesterday", "We", "This", "A",
    "Usage:", "$ ", "The history of", "Hello", "Why", "If you", "Table 1", "Example", "To",
)
"""How the rows begin: prose, code, dialogue, lists, markup; the empty one is the start token alone, where the
tokenizer puts one first."""

TOP_P = 0.95
CACHE_BUDGET = 3 << 29
"""Bytes of key/value cache the rows written at once may take (1.5 GiB): a model with a wide cache writes
fewer rows at a time rather than more memory than the model itself."""
CACHE_DTYPE = torch.float32
"""The rows' cache: float32, as the Python step reads a 16-bit one by widening all of it every step, which costs
more than the rows the smaller cache would add."""


def rows_at_once(decoder: Decoder, window: int, batch: int) -> int:
    """How many of ``batch`` rows of ``window`` tokens are written at once within ``CACHE_BUDGET`` (at least
    one); it depends on the model's shape alone, so the same seed writes the same text on any machine."""
    return max(1, min(batch, CACHE_BUDGET // max(1, decoder.cache_bytes(window, CACHE_DTYPE))))


def _sample_rows(logits: Tensor, gen: torch.Generator) -> Tensor:
    """One token per row of (batch, vocab) logits, at temperature 1 within the top-p mass."""
    return sample_top_p_rows(torch.softmax(logits.double(), dim=-1), TOP_P, gen)


def write_text(decoder: Decoder, tokenizer: Tokenizer, tokens: int, *, window: int = 256, batch: int = 128,
               seed: int = 0, openings: Sequence[str] = OPENINGS, progress: bool = False) -> List[int]:
    """About ``tokens`` token ids (whole windows, at least one) that the decoder wrote in rows of ``window``
    tokens, ``batch`` rows at a time (a step costs about the same for one row as for many: it reads every
    weight), fewer where their cache would exceed ``CACHE_BUDGET``; 16-bit weights run in their own precision
    (``in_source_precision``).  The same seed gives the same text on the same machine."""
    if tokens < 1 or window < 2 or batch < 1:
        raise ValueError(f"need tokens >= 1, window >= 2 and batch >= 1, got {tokens}, {window}, {batch}")
    window = min(window, decoder.cfg.context)
    batch = rows_at_once(decoder, window, batch)
    starts = [s for s in (tokenizer.encode(o) for o in openings) if s]  # BOS first where the model wants it
    if not starts:
        raise ValueError("no opening gives a token to start from")
    stops = set(tokenizer.eos_ids)
    gen = torch.Generator().manual_seed(int(seed))
    rows_needed = max(1, -(-tokens // window))
    out: List[int] = []
    next_start = int(torch.randint(len(starts), (1,), generator=gen))
    bar = tqdm(total=rows_needed * window, disable=not progress, unit="token", desc="writing calibration text")
    with torch.no_grad(), in_source_precision(decoder):
        while rows_needed > 0:
            b = min(batch, rows_needed)
            forced: List[List[int]] = []
            for _ in range(b):
                forced.append(list(starts[next_start % len(starts)]))
                next_start += 1
            rows = torch.empty(b, window, dtype=torch.long)
            decoder.setup_cache(window, b, CACHE_DTYPE)
            token: Optional[Tensor] = None
            for t in range(window):
                if t:
                    logits = decoder(token[:, None], torch.tensor([t - 1]))[:, -1]
                    token = _sample_rows(logits, gen)
                else:
                    token = torch.zeros(b, dtype=torch.long)
                for r in range(b):
                    if forced[r]:
                        token[r] = forced[r].pop(0)
                    elif int(token[r]) in stops:  # the row's text ended: the next document begins
                        forced[r] = list(starts[next_start % len(starts)])
                        next_start += 1
                rows[:, t] = token
                bar.update(b)
            out += rows.reshape(-1).tolist()
            rows_needed -= b
    bar.close()
    return out
