"""The benchmark's serving rows: a quantised model served in a thread of this process, streaming clients
against it (``serve.load``), tokens/s in all for each number of clients against one client's."""

from __future__ import annotations

import statistics
from typing import List, Sequence, Tuple

from .serve import extra_installed

CLIENTS = (1, 4, 8, 16)
PROMPT = "The history of the printing press"


def serving_rows(parts, clients: Sequence[int] = CLIENTS, max_tokens: int = 64,
                 rounds: int = 2) -> List[Tuple[int, float, str]]:
    """(clients, tokens/s in all, against one client) for each number of clients: greedy chat requests of
    ``max_tokens`` tokens, at least four and two a client, every count taking its turn in each round (medians
    over the rounds).  The server has a slot for every client of the largest count."""
    if not extra_installed():
        raise RuntimeError("serving needs the optional extra 'serve' (pip install 'zeb-trellis[serve]')")
    # deferred: the serving rows are the only part of the benchmark that needs the extra
    from .serve.load import Load, run_load
    from .serve.server import Options, start

    running = start(parts.decoder(head="int8"), parts.tokenizer, parts.cfg.eos_ids,
                    Options(port=0, name="bench", max_batch=max(clients), log_level="warning"))
    try:
        run_load(running.url, Load(clients=1, requests=1, max_tokens=8, chat=True, prompt=PROMPT))   # warms up
        speeds = {c: [] for c in clients}
        for _ in range(rounds):
            for c in clients:
                run = run_load(running.url, Load(clients=c, requests=max(4, 2 * c), max_tokens=max_tokens,
                                                 chat=True, prompt=PROMPT))
                if len(run.good) != len(run.outcomes):
                    raise RuntimeError(f"a request of the serving rows failed: "
                                       f"{next(o.error for o in run.outcomes if o.error)}")
                speeds[c].append(run.tokens_per_s)
    finally:
        running.stop()
    one = statistics.median(speeds[clients[0]])
    return [(c, statistics.median(speeds[c]), f"{statistics.median(speeds[c]) / one:.2f}") for c in clients]
