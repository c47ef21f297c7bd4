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
import asyncio
import json
import socket
import sys
import time
from dataclasses import dataclass
from typing import List, Optional

import httpx2 as httpx


@dataclass
class Outcome:
    seconds: float
    first_token_s: Optional[float]
    tokens: int
    error: Optional[str] = None


async def one(client: httpx.AsyncClient, url: str, body: dict) -> Outcome:
    t0 = time.perf_counter()
    first = None
    tokens = 0
    try:
        async with client.stream("POST", url, json=body) as r:
            if r.status_code != 200:
                return Outcome(time.perf_counter() - t0, None, 0, f"HTTP {r.status_code}: {(await r.aread())[:200]!r}")
            async for line in r.aiter_lines():
                if not line.startswith("data: ") or line == "data: [DONE]":
                    continue
                chunk = json.loads(line[6:])
                if "error" in chunk:
                    return Outcome(time.perf_counter() - t0, first, tokens, chunk["error"]["message"])
                if chunk.get("usage"):
                    tokens = chunk["usage"]["completion_tokens"]
                for choice in chunk.get("choices", []):
                    text = choice.get("text") or (choice.get("delta") or {}).get("content")
                    if text and first is None:
                        first = time.perf_counter() - t0
    except httpx.HTTPError as e:
        return Outcome(time.perf_counter() - t0, first, tokens, f"{type(e).__name__}: {e}")
    return Outcome(time.perf_counter() - t0, first, tokens)


def percentiles(values: List[float]) -> str:
    if not values:
        return "none"
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]  # noqa: E731
    return f"p50 {pick(0.5) * 1e3:7.1f} ms  p90 {pick(0.9) * 1e3:7.1f} ms  p99 {pick(0.99) * 1e3:7.1f} ms"


async def run(args) -> int:
    headers = {"Authorization": f"Bearer {args.api_key}"} if args.api_key else {}
    base = args.url.rstrip("/")
    # without TCP_NODELAY the request's body waits for the server to acknowledge its headers (Nagle's
    # algorithm against a delayed ACK), which would be counted in every time to first token
    transport = httpx.AsyncHTTPTransport(socket_options=[(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)])
    async with httpx.AsyncClient(headers=headers, timeout=args.timeout, transport=transport) as client:
        model = args.model or (await client.get(base + "/v1/models")).json()["data"][0]["id"]
        body = {"model": model, "max_tokens": args.max_tokens, "temperature": args.temperature, "stream": True,
                "stream_options": {"include_usage": True}}
        if args.chat:
            url, body["messages"] = base + "/v1/chat/completions", [{"role": "user", "content": args.prompt}]
        else:
            url, body["prompt"] = base + "/v1/completions", args.prompt
        left = args.requests
        outcomes: List[Outcome] = []
        measuring = True

        async def worker() -> None:
            nonlocal left
            while left > 0:
                left -= 1
                outcomes.append(await one(client, url, body))

        async def background() -> None:
            while measuring:
                await one(client, url, dict(body, max_tokens=args.background_tokens, prompt="Once upon a time")
                          if "prompt" in body else dict(body, max_tokens=args.background_tokens))

        others = [asyncio.ensure_future(background()) for _ in range(args.background)]
        if others:   # until every background stream has its first tokens
            await asyncio.sleep(args.background_wait)
        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(args.clients)))
        wall = time.perf_counter() - t0
        measuring = False
        for task in others:
            task.cancel()
        await asyncio.gather(*others, return_exceptions=True)
    good = [o for o in outcomes if o.error is None]
    tokens = sum(o.tokens for o in good)
    print(f"{args.clients} clients" + (f" beside {args.background} generating" if args.background else "") +
          f", {len(outcomes)} requests ({len(outcomes) - len(good)} failed) in {wall:.2f} s: "
          f"{tokens} tokens, {tokens / wall:.1f} tokens/s in all")
    print(f"latency              {percentiles([o.seconds for o in good])}")
    print(f"time to first token  {percentiles([o.first_token_s for o in good if o.first_token_s is not None])}")
    for o in outcomes:
        if o.error is not None:
            print(f"failed: {o.error}", file=sys.stderr)
    return 0 if good else 1


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("url", help="the server, e.g. http://127.0.0.1:8000")
    ap.add_argument("--clients", type=int, default=8, help="concurrent streaming clients (default %(default)s)")
    ap.add_argument("--requests", type=int, default=32, help="requests in all (default %(default)s)")
    ap.add_argument("--max-tokens", type=int, default=64, help="max_tokens of each request (default %(default)s)")
    ap.add_argument("--prompt", default="The history of the printing press", help="the prompt of every request")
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
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
