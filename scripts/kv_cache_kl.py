"""Next-token KL of a 16-bit key/value cache against the fp32 cache, on the texts ``zeb-trellis eval`` scores.

    python scripts/kv_cache_kl.py [MODEL] [--tokens 2048] [--window 256]

The same decoder scores every text in windows, once with each cache type; the fp32 cache is the reference.
"""

from __future__ import annotations

import argparse

import torch

from zeb_trellis.models.scoring import evaluate
from zeb_trellis.models.store import load
from zeb_trellis.models.texts import standard_texts


class WithCache:
    """A decoder whose ``logits`` store keys and values as ``dtype``."""

    def __init__(self, decoder, dtype: torch.dtype) -> None:
        self.decoder, self.dtype = decoder, dtype

    @torch.no_grad()
    def logits(self, ids: torch.Tensor) -> torch.Tensor:
        self.decoder.setup_cache(ids.shape[0], 1, self.dtype)
        return self.decoder(ids[None], torch.arange(ids.shape[0]))[0]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model", nargs="?", default="HuggingFaceTB/SmolLM2-135M-Instruct")
    ap.add_argument("--tokens", type=int, default=2048)
    ap.add_argument("--window", type=int, default=256)
    args = ap.parse_args()
    parts = load(args.model, None)
    dec = parts.decoder(head="float").eval()
    dtypes = {"bf16": torch.bfloat16, "fp16": torch.float16}
    print(f"{args.model}: windows of {args.window}, at most {args.tokens} tokens a text, "
          f"{torch.get_num_threads()} threads")
    print(f"{'text':<20} {'tokens':>6} " + " ".join(f"{name + ' KL':>10} {name + ' top-1':>10}" for name in dtypes))
    for name, text in standard_texts().items():
        # a text's opening is all that is scored: the rest is not tokenised (the longest text is megabytes)
        ids = parts.tokenizer.encode(text[: 16 * args.tokens])[: args.tokens + 1]
        scores = evaluate(WithCache(dec, torch.float32), {k: WithCache(dec, d) for k, d in dtypes.items()}, ids,
                          args.window)
        print(f"{name:<20} {scores[0].tokens:>6} "
              + " ".join(f"{s.kl:>10.2e} {100 * s.top1:>9.2f}%" for s in scores[1:]))


if __name__ == "__main__":
    main()
