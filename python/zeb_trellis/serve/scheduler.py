"""Continuous batching: requests join and leave the running batch between steps.

Each running request has a slot of the decoder's key/value cache, a pool of
pages that the slots share: a request takes pages as its sequence grows and
gives them back when it ends (``kv_pages.PageTable``), so it costs what it
uses, not a whole context.  A prompt that finds too few free pages waits for
the requests generating to end; a request that needs a page when none is free
ends with an error (no request is admitted that the whole pool could not
hold).  A
step of the scheduler's thread reads one chunk of at most ``prefill_chunk``
prompt tokens of one request still reading its prompt (so a new prompt never
holds the others back for more than a chunk), then runs one token of every
request already generating in one batch: through the native step's rows
(groups of at most ``native_step.MAX_ROWS``) when the decoder's projections
are all quantised, else through ``Decoder.forward_rows``.  Every row of that
call has the bits it would have alone, and a prompt's chunks
are cut at the same places whatever else runs, so a greedy request gives the
same tokens in a batch as alone.
"""

from __future__ import annotations

import logging
import signal
import threading
from collections import deque
from dataclasses import dataclass
from typing import Callable, Deque, List, Optional, Sequence, Tuple

import torch
import torch.distributed as dist

from ..models.decoder import KV_DTYPE, Decoder
from ..models.generate import sample
from ..models.memory import size_text
from ..models.native_step import MAX_ROWS, NativeStep, unsupported
from .request import Event, Job

log = logging.getLogger("zeb_trellis.serve")


PAGE_SIZE = 16
"""Positions of a page of the server's cache: a sequence wastes at most a page less one position."""


def _adopt(decoder: Decoder, slots: List[int], pages: torch.Tensor) -> None:
    """The slots' rows of the page table set to pages (B, pages per slot): the first process's own rows, which
    the other processes of a model split by layers receive with the step."""
    table = decoder.pages
    for slot, row in zip(slots, pages):
        table.table[slot] = row
        table.held[slot] = int((row >= 0).sum())


def prefill_rows(decoder: Decoder, native: Optional[NativeStep], ids: torch.Tensor, pos: torch.Tensor,
                 slots: List[int], pages: torch.Tensor) -> torch.Tensor:
    """A prompt chunk's logits at its last position (1, vocab), through the Python model."""
    _adopt(decoder, slots, pages)
    return decoder.forward_rows(ids, pos, slots, last_only=True)[:, -1]


def decode_rows(decoder: Decoder, native: Optional[NativeStep], ids: torch.Tensor, pos: torch.Tensor,
                slots: List[int], pages: torch.Tensor) -> torch.Tensor:
    """The logits (B, vocab) of one token of each generating request: ids and pos (B, 1), slots B, their page
    table rows ``pages``."""
    _adopt(decoder, slots, pages)
    if native is None:
        return decoder.forward_rows(ids, pos, slots)[:, -1]
    at = torch.tensor(slots)
    return torch.cat([native.rows(ids[a:a + MAX_ROWS, 0], pos[a:a + MAX_ROWS, 0], at[a:a + MAX_ROWS])
                      for a in range(0, len(slots), MAX_ROWS)])


STEPS = {"prefill": prefill_rows, "decode": decode_rows}
"""What a step runs on the model, by name: the first process of a model split over processes sends the name
and the arguments to the others, which run the same (``follow``)."""


def pool_pages(decoder: Decoder, limits: "Limits", context: int) -> int:
    """The pages of the server's cache: ``limits.kv_pages``; else as many as ``limits.kv_memory`` bytes hold, or
    (without it) as many as this process can give memory to now; never more than every slot at the whole
    context needs."""
    page_bytes = decoder.cache_bytes(PAGE_SIZE, KV_DTYPE)
    every = limits.max_batch * -(-context // PAGE_SIZE)
    if limits.kv_pages:
        return limits.kv_pages
    if limits.kv_memory:
        pages = limits.kv_memory // page_bytes
        if pages < 1:
            raise ValueError(f"a key/value cache budget of {size_text(limits.kv_memory)} holds no page of "
                             f"{PAGE_SIZE} positions ({size_text(page_bytes)})")
        return min(every, pages)
    return max(1, decoder.positions_that_fit(KV_DTYPE, every * PAGE_SIZE) // PAGE_SIZE)


def ready(decoder: Decoder, limits: "Limits", native: bool) -> Tuple[int, Optional[NativeStep]]:
    """(the most positions a request may have, the native step for the generating rows or None): the decoder in
    eval mode with a pool of pages (``pool_pages``) shared by ``limits.max_batch`` slots of at most
    ``limits.context`` positions (0: the model's, or what the pool holds when that is less), and the native step
    when asked for and the decoder allows it."""
    context = limits.context or decoder.cfg.context
    if not 1 < context <= decoder.cfg.context:
        raise ValueError(f"the context must be 2 to {decoder.cfg.context} positions (the model's), got {context}")
    if limits.kv_pages < 0 or limits.kv_memory < 0:
        raise ValueError(f"the key/value pages and budget must not be negative, got {limits}")
    pages = pool_pages(decoder, limits, context)
    if not limits.context:
        context = min(context, pages * PAGE_SIZE)
        if context < 2:
            raise ValueError(f"a key/value cache of {pages} page of {PAGE_SIZE} positions holds no request")
    decoder.eval().setup_pool(context, limits.max_batch, pages, PAGE_SIZE, KV_DTYPE)
    return context, NativeStep(decoder) if native and unsupported(decoder) is None else None


def follow(decoder: Decoder, limits: "Limits", native: bool = True) -> None:
    """The loop of a process other than the first of a model split over processes by layers: the same cache
    as the first process's scheduler, and every step it sends (``Scheduler(mirror=...)``) run the same way,
    until it sends the end."""
    _, step = ready(decoder, limits, native)
    # Ctrl-C and SIGTERM reach every process at once; the first one finishes its step and sends the end, which
    # this loop must still be here to take
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_IGN)
    while True:
        box: list = [None]
        dist.broadcast_object_list(box, src=0)
        if box[0] is None:
            return
        name, args = box[0]
        try:
            with torch.inference_mode():
                STEPS[name](decoder, step, *args)
        except Exception:   # the first process's step fails the same way; its requests end there
            log.exception("a step failed")


class QueueFull(Exception):
    """No slot is free and the queue of waiting requests is full."""


class ShuttingDown(Exception):
    """The scheduler is stopping and takes no more requests."""


@dataclass
class Limits:
    max_batch: int = 8        # requests generating at once (cache slots)
    max_queue: int = 64       # requests waiting for a slot beyond those
    context: int = 0          # positions of each slot (prompt and generated tokens); 0: the model's context, or
                              # what the pool holds when that is less
    prefill_chunk: int = 64   # prompt tokens read in one step
    kv_pages: int = 0         # pages of PAGE_SIZE positions in the key/value cache; 0: from kv_memory
    kv_memory: int = 0        # bytes of the key/value cache; 0: what this process can give it


class Scheduler:
    """Runs the requests ``submit`` hands it on ``decoder``, in a thread of its own (``start``, ``stop``)."""

    def __init__(self, decoder: Decoder, eos_ids: Sequence[int], limits: Limits, native: bool = True,
                 mirror: Optional[Callable[[Optional[tuple]], None]] = None) -> None:
        """``mirror``: for a model split over processes, called with (step name, arguments) before each step
        runs here, and with None when the scheduler ends (the other processes ``follow``)."""
        if limits.max_batch < 1 or limits.max_queue < 0 or limits.prefill_chunk < 1:
            raise ValueError(f"a batch of at least 1, a queue of at least 0 and prompt chunks of at least 1 token "
                             f"are needed, got {limits}")
        context, self.native = ready(decoder, limits, native)
        self.decoder = decoder
        self.pages = decoder.pages
        self.mirror = mirror
        self.limits = Limits(limits.max_batch, limits.max_queue, context, limits.prefill_chunk,
                             self.pages.pages, decoder.cache_bytes(self.pages.pages * PAGE_SIZE, KV_DTYPE))
        self.eos = set(int(i) for i in eos_ids)
        self._free: List[int] = list(range(limits.max_batch))[::-1]
        self._waiting: Deque[Job] = deque()
        self._running: List[Job] = []
        self._cond = threading.Condition()
        self._stopping = False
        self._thread: Optional[threading.Thread] = None
        self.largest_batch = 0     # the most rows a step has run (for /health)

    @property
    def context(self) -> int:
        """The most positions (prompt and new tokens) a request may have: the slots' length, or fewer when
        the whole pool holds fewer."""
        return min(self.limits.context, self.pages.pages * PAGE_SIZE)

    @property
    def context_note(self) -> str:
        """What limits ``context``, for a refusal: the pool, when it holds less than a slot's length."""
        held = self.pages.pages * PAGE_SIZE
        if held > self.limits.context or held >= self.decoder.cfg.context:
            return ""
        return (f" (all that the server's key/value cache holds: {self.pages.pages} pages of {PAGE_SIZE} positions, "
                f"{size_text(self.limits.kv_memory)}; --kv-pages or --kv-memory sets it)")

    def counts(self) -> dict:
        with self._cond:
            return {"slots": self.limits.max_batch, "active": len(self._running), "waiting": len(self._waiting),
                    "largest_batch": self.largest_batch, "kv_pages": self.pages.pages,
                    "kv_pages_free": self.pages.free_pages}

    def submit(self, job: Job) -> None:
        """Queues a job; raises QueueFull or ShuttingDown when it cannot be taken."""
        with self._cond:
            if self._stopping:
                raise ShuttingDown()
            if len(self._waiting) >= self.limits.max_queue + len(self._free):
                raise QueueFull()
            self._waiting.append(job)
            self._cond.notify()

    def cancel(self, job: Job) -> None:
        """The client of job is gone: its slot is freed at the next step (nothing is delivered to it)."""
        job.cancelled = True
        with self._cond:
            self._cond.notify()

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="zeb-trellis scheduler", daemon=True)
        self._thread.start()

    def stop(self, timeout: Optional[float] = None) -> None:
        """Ends the thread after its running step; every request still open gets an error event."""
        self.request_stop()
        if self._thread is not None:
            self._thread.join(timeout)

    def request_stop(self) -> None:
        """``stop`` without waiting (safe in a signal handler: it only takes the scheduler's lock briefly)."""
        with self._cond:
            self._stopping = True
            self._cond.notify()

    # ---- the scheduler's thread ----

    def _run(self) -> None:
        try:
            while True:
                with self._cond:
                    self._admit()
                    while not self._stopping and not self._running:
                        self._cond.wait()
                        self._admit()
                    if self._stopping:
                        break
                self._drop_cancelled()
                if self._running:
                    try:
                        self.step()
                    except Exception as e:  # a failing step must not take the server down: its requests end
                        log.exception("a step failed; its requests end with an error")
                        for job in list(self._running):
                            self._end(job, Event(error=f"the model failed: {type(e).__name__}: {e}"))
        finally:
            with self._cond:
                left = self._running + list(self._waiting)
                self._waiting.clear()
            for job in left:
                self._end(job, Event(error="the server is shutting down"))
            if self.mirror is not None:
                try:
                    self.mirror(None)   # the other processes stop following
                except Exception as e:  # one already gone: nothing is left to tell it
                    log.warning("could not tell the other processes to stop: %s", e)

    def _admit(self) -> None:
        """Moves waiting jobs into free slots (under the lock)."""
        while self._waiting and self._free:
            job = self._waiting.popleft()
            if job.cancelled:
                continue
            job.slot = self._free.pop()
            self._running.append(job)

    def _drop_cancelled(self) -> None:
        for job in [j for j in self._running if j.cancelled]:
            self._release(job)

    def _release(self, job: Job) -> None:
        with self._cond:
            if job in self._running:
                self._running.remove(job)
                self.pages.release(job.slot)
                self._free.append(job.slot)
            job.finished = True

    def _end(self, job: Job, event: Event) -> None:
        self._release(job)
        if not job.cancelled:
            job.deliver(event)

    @torch.inference_mode()
    def step(self) -> None:
        """One prompt chunk of the first request still reading its prompt, then one token of every request
        already generating."""
        reading = next((j for j in self._running if j.reading_prompt), None)
        generating = [j for j in self._running if not j.reading_prompt and not j.finished]
        if reading is not None:
            a = reading.prefilled
            chunk = reading.prompt[a:a + self.limits.prefill_chunk]
            if self._reserve(reading, a + len(chunk), waits=bool(generating)):
                logits = self._model("prefill", torch.tensor([chunk]), torch.arange(a, a + len(chunk))[None],
                                     [reading.slot], self._table_rows([reading]))[0]
                reading.prefilled += len(chunk)
                if not reading.reading_prompt:
                    self._take(reading, logits)
            else:
                reading = None
        rows = [j for j in generating if j is not reading and self._reserve(j, j.next_position + 1, waits=False)]
        if not rows:
            return
        self.largest_batch = max(self.largest_batch, len(rows))
        ids = torch.tensor([[j.tokens[-1]] for j in rows])
        pos = torch.tensor([[j.next_position] for j in rows])
        logits = self._model("decode", ids, pos, [j.slot for j in rows], self._table_rows(rows))
        for job, row in zip(rows, logits):
            self._take(job, row)

    def _table_rows(self, jobs: List[Job]) -> torch.Tensor:
        return self.pages.table[[j.slot for j in jobs]].clone()

    def _reserve(self, job: Job, positions: int, waits: bool) -> bool:
        """Whether job's slot holds the pages of its first ``positions`` positions, taking the ones it lacks.
        When the pool has too few free: False, and the job waits for pages the others give back (``waits``), or
        ends with an error (no other request would give any back, or it is generating: it would wait for others
        that may wait for it)."""
        if self.pages.reserve(job.slot, positions):
            return True
        if not waits:
            self._end(job, Event(error=f"the key/value cache is full: its {self.pages.pages} pages of {PAGE_SIZE} "
                                       f"positions are taken by the requests running, and this one needs more; "
                                       f"retry it, with fewer tokens, or start the server with more --kv-pages"))
        return False

    def _model(self, name: str, *args) -> torch.Tensor:
        """Runs step ``name`` of STEPS on the model (after sending it to the other processes, when split)."""
        if self.mirror is not None:
            self.mirror((name, args))
        return STEPS[name](self.decoder, self.native, *args)

    def _take(self, job: Job, logits: torch.Tensor) -> None:
        """Chooses job's next token from its logits and tells its client."""
        s = job.sampling
        token = sample(logits, s.temperature, s.top_p, job.generator)
        job.tokens.append(token)
        finish = None
        text = ""
        if token in self.eos:
            finish = "stop"
        else:
            text = job.text.push(token)
            if job.text.stopped:
                finish = "stop"
            elif len(job.tokens) >= s.max_tokens or job.next_position >= self.limits.context:
                finish = "length"
        if finish is None:
            if text and not job.cancelled:
                job.deliver(Event(text=text, completion_tokens=len(job.tokens)))
            return
        text += job.text.flush()
        if job.text.stopped:   # the last characters completed a stop string
            finish = "stop"
        self._end(job, Event(text=text, finish_reason=finish, completion_tokens=len(job.tokens)))
