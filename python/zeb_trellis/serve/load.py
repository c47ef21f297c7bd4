"""Streaming clients against an OpenAI-compatible server: a bounded load run and what it measured.

``run_load`` lets ``clients`` streaming clients send ``requests`` requests in
all (each client its next one as soon as its last has ended) and gives back
every request's outcome and the run's wall time; with ``background`` more
clients keep the server generating, uncounted, until the measured ones are
done (time to first token under load).  Every request has a time limit, so a
run always ends.  ``scripts/load.py`` is its command line; the benchmark's
serving rows use it against a server in a process of its own.
"""

from __future__ import annotations

import asyncio
import json
import socket
import time
from dataclasses import dataclass, field
from typing import List, Optional

import httpx2 as httpx


@dataclass
class Outcome:
    seconds: float
    first_token_s: Optional[float]
    tokens: int
    error: Optional[str] = None


@dataclass
class LoadRun:
    wall: float
    outcomes: List[Outcome] = field(default_factory=list)

    @property
    def good(self) -> List[Outcome]:
        return [o for o in self.outcomes if o.error is None]

    @property
    def tokens_per_s(self) -> float:
        return sum(o.tokens for o in self.good) / self.wall if self.wall > 0 else float("nan")


@dataclass
class Load:
    clients: int = 8
    requests: int = 32
    max_tokens: int = 64
    prompt: str = "The history of the printing press"
    chat: bool = False
    temperature: float = 0.0
    model: Optional[str] = None      # None: the first the server lists
    api_key: Optional[str] = None
    timeout: float = 300.0           # seconds allowed each request
    background: int = 0
    background_tokens: int = 256
    background_wait: float = 3.0     # seconds the background clients run before the measured ones start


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


async def run_load_async(url: str, load: Load) -> LoadRun:
    if load.clients < 1 or load.requests < 1 or load.background < 0:
        raise ValueError("a load run needs at least 1 client and 1 request, and no fewer than 0 background ones")
    headers = {"Authorization": f"Bearer {load.api_key}"} if load.api_key else {}
    base = url.rstrip("/")
    # without TCP_NODELAY the request's body waits for the server to acknowledge its headers (Nagle's
    # algorithm against a delayed ACK), which would be counted in every time to first token
    transport = httpx.AsyncHTTPTransport(socket_options=[(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)])
    async with httpx.AsyncClient(headers=headers, timeout=load.timeout, transport=transport) as client:
        model = load.model or (await client.get(base + "/v1/models")).json()["data"][0]["id"]
        body = {"model": model, "max_tokens": load.max_tokens, "temperature": load.temperature, "stream": True,
                "stream_options": {"include_usage": True}}
        if load.chat:
            target, body["messages"] = base + "/v1/chat/completions", [{"role": "user", "content": load.prompt}]
        else:
            target, body["prompt"] = base + "/v1/completions", load.prompt
        left = load.requests
        outcomes: List[Outcome] = []
        measuring = True

        async def worker() -> None:
            nonlocal left
            while left > 0:
                left -= 1
                outcomes.append(await one(client, target, body))

        async def background() -> None:
            while measuring:
                await one(client, target, dict(body, max_tokens=load.background_tokens, prompt="Once upon a time")
                          if "prompt" in body else dict(body, max_tokens=load.background_tokens))

        others = [asyncio.ensure_future(background()) for _ in range(load.background)]
        if others:   # until every background stream has its first tokens
            await asyncio.sleep(load.background_wait)
        t0 = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(load.clients)))
        wall = time.perf_counter() - t0
        measuring = False
        for task in others:
            task.cancel()
        await asyncio.gather(*others, return_exceptions=True)
    return LoadRun(wall, outcomes)


def run_load(url: str, load: Load) -> LoadRun:
    """``run_load_async`` in an event loop of its own."""
    return asyncio.run(run_load_async(url, load))


def percentiles(values: List[float]) -> str:
    if not values:
        return "none"
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]  # noqa: E731
    return f"p50 {pick(0.5) * 1e3:7.1f} ms  p90 {pick(0.9) * 1e3:7.1f} ms  p99 {pick(0.99) * 1e3:7.1f} ms"
