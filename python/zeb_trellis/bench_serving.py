"""The benchmark's serving rows: ``zeb-trellis serve`` on a saved folder in a process of its own (as a user runs
it: the clients' work never shares its interpreter), streaming clients against it (``serve.load``), tokens/s
in all for each number of clients against one client's."""

from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import threading
from pathlib import Path
from typing import List, Sequence, Tuple

from .serve import extra_installed

CLIENTS = (1, 4, 8, 16)
START_S = 300.0
"""How long the server may take to load and start listening."""


def start_server(folder: Path, threads: int, max_batch: int) -> Tuple[subprocess.Popen, str]:
    """``zeb-trellis serve folder`` on a free port of loopback, on ``threads`` threads: (the process, its URL)
    once it listens; RuntimeError with what it printed when it does not."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.Popen([sys.executable, "-m", "zeb_trellis.cli", "serve", str(folder), "--port", "0",
                             "--threads", str(threads), "--max-batch", str(max_batch), "--name", "bench"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    lines: List[str] = []
    found = threading.Event()
    url: List[str] = []

    def read() -> None:
        for line in proc.stderr:
            lines.append(line)
            m = re.search(r" on (http://\S+) ", line)
            if m and not url:
                url.append(m.group(1))
                found.set()
        found.set()   # it ended without one

    threading.Thread(target=read, daemon=True).start()
    if not found.wait(START_S) or not url:
        proc.kill()
        proc.wait()
        raise RuntimeError("the server did not start: " + "".join(lines[-5:]).strip())
    return proc, url[0]


def serving_rows(folder: Path, threads: int, clients: Sequence[int] = CLIENTS, max_tokens: int = 64,
                 rounds: int = 2) -> List[Tuple[int, float, str]]:
    """(clients, tokens/s in all, against one client) for each number of clients: greedy chat requests of
    ``max_tokens`` tokens, at least four and two a client, every count taking its turn in each round (medians
    over the rounds).  The server has a slot for every client of the largest count."""
    if not extra_installed():
        raise RuntimeError("serving needs the optional extra 'serve' (pip install 'zeb-trellis[serve]')")
    # deferred: the serving rows are the only part of the benchmark that needs the extra's client
    from .serve.load import Load, run_load

    proc, url = start_server(folder, threads, max(clients))
    try:
        run_load(url, Load(clients=1, requests=1, max_tokens=8, chat=True))   # warms up
        speeds = {c: [] for c in clients}
        for _ in range(rounds):
            for c in clients:
                run = run_load(url, Load(clients=c, requests=max(4, 2 * c), max_tokens=max_tokens, chat=True))
                if len(run.good) != len(run.outcomes):
                    raise RuntimeError(f"a request of the serving rows failed: "
                                       f"{next(o.error for o in run.outcomes if o.error)}")
                speeds[c].append(run.tokens_per_s)
    finally:
        proc.terminate()
        proc.wait(60)
    one = statistics.median(speeds[clients[0]])
    return [(c, statistics.median(speeds[c]), f"{statistics.median(speeds[c]) / one:.2f}") for c in clients]
