"""The server: a decoder, its scheduler and the application, under uvicorn on a socket bound here.

``serve`` runs in the foreground until Ctrl-C or SIGTERM: the scheduler
finishes its running step, the requests still open end (with an error event
or a 503), and the server exits.  ``start`` runs the same in a thread (the
tests, or a program that embeds the server) and gives back its URL.
"""

from __future__ import annotations

import contextlib
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Iterator, Optional

import uvicorn

from .app import Served, create_app
from .guard import MAX_BODY, Guard
from .scheduler import Limits, Scheduler
from ..models.memory import size_text

GRACE_S = 10
"""How long open connections get to finish after the scheduler has stopped."""


@dataclass
class Options:
    host: str = "127.0.0.1"
    port: int = 8000              # 0: any free port
    name: str = "model"           # the model's name in requests and /v1/models
    max_batch: int = 8
    max_queue: int = 64
    context: int = 0              # positions per request; 0: the model's context
    prefill_chunk: int = 64
    max_body: int = MAX_BODY
    api_key: Optional[str] = None
    generic_chat: bool = False
    native: bool = True           # the native step for the generating rows, where the model allows it
    kv_pages: int = 0             # pages of the key/value cache the slots share; 0: from kv_memory
    kv_memory: int = 0            # bytes of the key/value cache; 0: what this process can give it
    log_level: str = "info"


def bind(host: str, port: int) -> socket.socket:
    """A listening socket (connections wait in its backlog until uvicorn accepts them)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(2048)
    except (OSError, OverflowError) as e:
        sock.close()
        raise ValueError(f"cannot listen on {host} port {port}: {getattr(e, 'strerror', None) or e}") from None
    sock.set_inheritable(True)
    return sock


def url_of(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


class _Uvicorn(uvicorn.Server):
    """uvicorn's server, which on Ctrl-C or SIGTERM also stops the scheduler after its running step (so that
    open streams end rather than hold the shutdown), and which returns rather than raising the signal again."""

    def __init__(self, config: uvicorn.Config, scheduler: Scheduler) -> None:
        super().__init__(config)
        self.scheduler = scheduler

    def handle_exit(self, sig: int, frame: Any) -> None:
        self.scheduler.request_stop()
        super().handle_exit(sig, frame)

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {sig: signal.signal(sig, self.handle_exit) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            yield
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)


def limits_of(options: Options) -> Limits:
    """The scheduler's limits in the server's options."""
    return Limits(options.max_batch, options.max_queue, options.context, options.prefill_chunk, options.kv_pages,
                  options.kv_memory)


def _build(decoder, tokenizer, eos_ids, options: Options, sock: socket.socket, mirror=None):
    scheduler = Scheduler(decoder, eos_ids, limits_of(options), native=options.native, mirror=mirror)
    app = Guard(create_app(Served(options.name, tokenizer, scheduler, options.generic_chat)), options.max_body,
                options.api_key)
    config = uvicorn.Config(app, log_level=options.log_level, timeout_graceful_shutdown=GRACE_S, lifespan="off")
    return scheduler, _Uvicorn(config, scheduler)


def serve(decoder, tokenizer, eos_ids, options: Options, mirror=None) -> int:
    """Serves until Ctrl-C or SIGTERM; returns 0 once everything has stopped.  ``mirror``: see ``Scheduler``."""
    sock = bind(options.host, options.port)
    scheduler, server = _build(decoder, tokenizer, eos_ids, options, sock, mirror)
    scheduler.start()
    limits = scheduler.limits
    print(f"zeb-trellis: serving {options.name!r} on {url_of(sock)} ({options.max_batch} slots of at most "
          f"{scheduler.context} positions sharing a key/value cache of {limits.kv_pages} pages, "
          f"{size_text(limits.kv_memory)}); Ctrl-C stops", file=sys.stderr, flush=True)
    try:
        server.run(sockets=[sock])
    finally:
        scheduler.stop()
        sock.close()
    return 0


@dataclass
class Running:
    """A server running in a thread of this process."""

    url: str
    scheduler: Scheduler
    server: uvicorn.Server
    thread: threading.Thread

    def stop(self, timeout: float = 30.0) -> None:
        self.scheduler.stop(timeout)
        self.server.should_exit = True
        self.thread.join(timeout)


def start(decoder, tokenizer, eos_ids, options: Options, timeout: float = 30.0) -> Running:
    """Starts the server in a thread; returns once it accepts requests."""
    sock = bind(options.host, options.port)
    scheduler, server = _build(decoder, tokenizer, eos_ids, options, sock)
    scheduler.start()
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, name="zeb-trellis server", daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            scheduler.stop()
            raise RuntimeError("the server did not start")
        time.sleep(0.01)
    return Running(url_of(sock), scheduler, server, thread)
