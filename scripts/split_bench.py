#!/usr/bin/env python3
"""Generation speed of one model in one process and split over processes, through the command-line tool.

    python scripts/split_bench.py MODEL [--repeats 3] [--threads 2] [--json out.json]

Each configuration runs ``zeb-trellis generate`` (greedy, the same prompt and
token count) as a user would, one process or two under ``torch.distributed.run``
on loopback; the configurations take turns, ``--repeats`` rounds, and the
table gives each one's median tokens/s, its ratio to one process, and whether
it wrote the same text as one process.
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys

PROMPT = "Write a short story about a lighthouse keeper who finds a message in a bottle."


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(model: str, threads: int, tokens: int, procs: int, extra: list) -> tuple:
    """(tokens/s, generated text) of one generate run."""
    cmd = ["-m", "zeb_trellis.cli", "generate", model, PROMPT, "--chat", "--max-tokens", str(tokens),
           "--threads", str(threads), *extra]
    if procs > 1:
        cmd = ["-m", "torch.distributed.run", "--nproc-per-node", str(procs), "--master-port", str(free_port()),
               *cmd]
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo", OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, *cmd], capture_output=True, text=True, env=env, timeout=1800)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{proc.stderr[-2000:]}")
    speed = re.search(r"\d+ tokens \(\w+\): ([\d.]+) tokens/s", proc.stderr)
    if not speed:
        raise SystemExit(f"no tokens/s in the output of {' '.join(cmd)}:\n{proc.stderr[-2000:]}")
    return float(speed.group(1)), proc.stdout


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model", help="any MODEL the command-line tool takes (a quantised folder, say)")
    ap.add_argument("--repeats", type=int, default=3, help="rounds over the configurations (default 3)")
    ap.add_argument("--threads", type=int, default=2, help="threads of each process (default 2)")
    ap.add_argument("--tokens", type=int, default=96, help="tokens to generate (default 96)")
    ap.add_argument("--json", default=None, help="also write the results here")
    args = ap.parse_args(argv)

    configs = {
        "one process, native step": (1, []),
        "one process, Python step": (1, ["--no-native"]),
        "2 processes, split by layers": (2, ["--split", "layers"]),
        "2 processes, split by rows": (2, ["--split", "rows"]),
    }
    speeds = {name: [] for name in configs}
    texts = {}
    for _ in range(args.repeats):
        for name, (procs, extra) in configs.items():
            speed, text = run(args.model, args.threads, args.tokens, procs, extra)
            speeds[name].append(speed)
            texts[name] = text
    base = statistics.median(speeds["one process, native step"])
    rows = []
    print(f"\n{args.model}: {args.tokens} greedy tokens, {args.threads} threads a process, medians of "
          f"{args.repeats} interleaved runs\n")
    print("| configuration | tokens/s | vs one process | same text |\n|---|---|---|---|")
    for name in configs:
        med = statistics.median(speeds[name])
        same = texts[name] == texts["one process, native step"]
        rows.append({"configuration": name, "tokens_per_s": med, "runs": speeds[name], "ratio": med / base,
                     "same_text": same})
        print(f"| {name} | {med:.1f} | {med / base:.2f}x | {'yes' if same else 'no'} |")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"model": args.model, "threads": args.threads, "tokens": args.tokens, "rows": rows}, fh,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
