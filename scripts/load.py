"""A bounded load run against a running zeb-trellis serve (or any OpenAI-compatible server).

    python scripts/load.py http://127.0.0.1:8000 --clients 8 --requests 32 --max-tokens 64

CLIENTS streaming clients send REQUESTS requests in all (each client its next
one as soon as its last has ended), then it prints the aggregate generated
tokens per second and the percentiles of each request's latency and time to
its first token.  With ``--background N``, N more clients keep the server
generating (requests of ``--background-tokens``) until the measured ones are
done, uncounted: time to first token under load.  Every request has a time
limit; the run stops by itself.
"""

from __future__ import annotations

import argparse
import sys

from zeb_trellis.serve.load import Load, percentiles, run_load


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("url", help="the server, e.g. http://127.0.0.1:8000")
    ap.add_argument("--clients", type=int, default=8, help="concurrent streaming clients (default %(default)s)")
    ap.add_argument("--requests", type=int, default=32, help="requests in all (default %(default)s)")
    ap.add_argument("--max-tokens", type=int, default=64, help="max_tokens of each request (default %(default)s)")
    ap.add_argument("--prompt", default=Load.prompt, help="the prompt of every request")
    ap.add_argument("--chat", action="store_true", help="chat completions (default: completions)")
    ap.add_argument("--temperature", type=float, default=0.0, help="default %(default)s (greedy)")
    ap.add_argument("--model", default=None, help="the model's name (default: the first the server lists)")
    ap.add_argument("--api-key", default=None, help="sent as 'Authorization: Bearer KEY'")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds allowed each request (default %(default)s)")
    ap.add_argument("--background", type=int, default=0, help="clients generating beside the measured ones, "
                    "uncounted (default %(default)s)")
    ap.add_argument("--background-tokens", type=int, default=256, help="max_tokens of their requests")
    ap.add_argument("--background-wait", type=float, default=3.0,
                    help="seconds the background clients run before the measured ones start")
    args = ap.parse_args()
    if args.clients < 1 or args.requests < 1 or args.background < 0:
        ap.error("--clients and --requests must be at least 1, --background at least 0")
    load = Load(args.clients, args.requests, args.max_tokens, args.prompt, args.chat, args.temperature, args.model,
                args.api_key, args.timeout, args.background, args.background_tokens, args.background_wait)
    run = run_load(args.url, load)
    good = run.good
    print(f"{args.clients} clients" + (f" beside {args.background} generating" if args.background else "") +
          f", {len(run.outcomes)} requests ({len(run.outcomes) - len(good)} failed) in {run.wall:.2f} s: "
          f"{sum(o.tokens for o in good)} tokens, {run.tokens_per_s:.1f} tokens/s in all")
    print(f"latency              {percentiles([o.seconds for o in good])}")
    print(f"time to first token  {percentiles([o.first_token_s for o in good if o.first_token_s is not None])}")
    for o in run.outcomes:
        if o.error is not None:
            print(f"failed: {o.error}", file=sys.stderr)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
