"""The FastAPI application: completions and chat completions (whole or streamed as server-sent events), the
model list and the health check, every error as an OpenAI-style error object."""

from __future__ import annotations

import asyncio
import json
import logging
import time
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Dict, List, Optional

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, StreamingResponse
from starlette.exceptions import HTTPException as StarletteHTTPException

from .protocol import ChatRequest, CompletionRequest, Reply, _Sampling, error_body
from .request import Event, Job, Sampling
from .scheduler import QueueFull, Scheduler, ShuttingDown
from ..models.text_stream import TextStream

log = logging.getLogger("zeb_trellis.serve")

COMPLETION_TOKENS = 16
"""max_tokens of a completion that gives none (the OpenAI API's default); a chat's goes to the context."""

RETRY_AFTER_S = 1
"""What a 503 for a full queue tells the client to wait, in seconds."""

DISCONNECT_POLL_S = 0.5
"""How often a request waiting for its whole reply checks whether its client is still there."""


@dataclass
class Served:
    """The model behind the endpoints."""

    name: str
    tokenizer: Any
    scheduler: Scheduler
    generic_chat: bool = False    # a model without a chat template of its own chats in ChatML
    created: int = field(default_factory=lambda: int(time.time()))


class ApiError(Exception):
    def __init__(self, status: int, message: str, param: Optional[str] = None, code: Optional[str] = None,
                 type: str = "invalid_request_error", headers: Optional[Dict[str, str]] = None) -> None:
        super().__init__(message)
        self.status, self.message, self.param, self.code, self.type = status, message, param, code, type
        self.headers = headers


def _error(status: int, message: str, param: Optional[str] = None, code: Optional[str] = None,
           type: str = "invalid_request_error", headers: Optional[Dict[str, str]] = None) -> JSONResponse:
    return JSONResponse(error_body(message, type, param, code), status_code=status, headers=headers)


def _validation_error(exc: RequestValidationError) -> JSONResponse:
    first = exc.errors()[0] if exc.errors() else {"loc": ("body",), "msg": "invalid request"}
    if first.get("type") == "json_invalid":
        return _error(400, f"the body is not valid JSON: {first.get('ctx', {}).get('error', first['msg'])}")
    # the path of the field, without the body's name and the names of a union's branches (str, list[str], ...)
    loc = [str(p) for p in first.get("loc", ()) if p != "body" and not _branch(str(p))]
    param = ".".join(loc) or None
    return _error(400, f"{param}: {first['msg']}" if param else f"the body: {first['msg']}", param)


def _branch(part: str) -> bool:
    return part in ("str", "int", "float", "bool") or "[" in part or part[:1].isupper()


def create_app(served: Served) -> FastAPI:
    app = FastAPI(title="zeb-trellis", description="An OpenAI-compatible server of one trellis-quantised model",
                  version="1")

    @app.exception_handler(ApiError)
    async def api_error(request: Request, exc: ApiError) -> JSONResponse:
        return _error(exc.status, exc.message, exc.param, exc.code, exc.type, exc.headers)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, exc: RequestValidationError) -> JSONResponse:
        return _validation_error(exc)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> JSONResponse:
        return _error(exc.status_code, str(exc.detail), headers=getattr(exc, "headers", None))

    @app.exception_handler(Exception)
    async def failure(request: Request, exc: Exception) -> JSONResponse:
        log.exception("request failed")
        return _error(500, f"internal error: {type(exc).__name__}", type="server_error")

    @app.get("/health")
    async def health() -> Dict[str, Any]:
        return {"status": "ok", **served.scheduler.counts()}

    @app.get("/v1/models")
    async def models() -> Dict[str, Any]:
        return {"object": "list", "data": [{"id": served.name, "object": "model", "created": served.created,
                                            "owned_by": "zeb-trellis"}]}

    @app.post("/v1/completions")
    async def completions(body: CompletionRequest, request: Request) -> Any:
        _check_model(served, body.model)
        ids = _encode(served, body.prompt, "prompt")
        return await _respond(served, request, body, ids, "prompt", COMPLETION_TOKENS, chat=False)

    @app.post("/v1/chat/completions")
    async def chat(body: ChatRequest, request: Request) -> Any:
        _check_model(served, body.model)
        tok = served.tokenizer
        messages = [{"role": m.role, "content": m.text()} for m in body.messages]
        try:
            text = tok.apply_chat_template(messages, generic=served.generic_chat and not tok.chat_template)
        except ValueError as e:
            raise ApiError(400, str(e), "messages")
        if body.max_completion_tokens is not None and body.max_tokens is None:
            body.max_tokens = body.max_completion_tokens
        return await _respond(served, request, body, _encode(served, text, "messages"), "messages", None, chat=True)

    return app


def _encode(served: Served, text: str, what: str) -> List[int]:
    try:
        return served.tokenizer.encode(text)
    except (ValueError, TypeError) as e:   # e.g. a lone surrogate (JSON allows "\ud800"), which is no UTF-8
        raise ApiError(400, f"the text cannot be tokenised: {e}", what)


def _check_model(served: Served, model: Optional[str]) -> None:
    if model is not None and model != served.name:
        raise ApiError(404, f"the model {model!r} does not exist here; this server runs {served.name!r}", "model",
                       "model_not_found")


def _sampling(served: Served, body: _Sampling, n: int, what: str, default_tokens: Optional[int]) -> Sampling:
    context, note = served.scheduler.context, served.scheduler.context_note
    if n == 0:
        raise ApiError(400, "the prompt is empty", what)
    if n >= context:
        raise ApiError(400, f"the prompt has {n} tokens; the context holds {context}{note}, and at least one more "
                            f"is needed to generate", what, "context_length_exceeded")
    room = context - n
    if body.max_tokens is None:
        max_tokens = room if default_tokens is None else min(default_tokens, room)
    elif body.max_tokens > room:
        raise ApiError(400, f"max_tokens is {body.max_tokens}, but the prompt's {n} tokens leave {room} of the "
                            f"context of {context}{note}", "max_tokens", "context_length_exceeded")
    else:
        max_tokens = body.max_tokens
    return Sampling(max_tokens, 1.0 if body.temperature is None else body.temperature,
                    1.0 if body.top_p is None else body.top_p, body.seed, body.stop_strings())


async def _respond(served: Served, request: Request, body: _Sampling, ids: List[int], what: str,
                   default_tokens: Optional[int], chat: bool) -> Any:
    sampling = _sampling(served, body, len(ids), what, default_tokens)
    loop = asyncio.get_running_loop()
    events: asyncio.Queue = asyncio.Queue()

    def deliver(event: Event) -> None:   # from the scheduler's thread
        try:
            loop.call_soon_threadsafe(events.put_nowait, event)
        except RuntimeError:   # the loop is closed: the server is gone, and the client with it
            pass

    job = Job(ids, sampling, deliver, TextStream(served.tokenizer, sampling.stop))
    try:
        served.scheduler.submit(job)
    except QueueFull:
        raise ApiError(503, "the server is busy: every slot is taken and the queue is full; try again shortly",
                       type="server_error", code="queue_full", headers={"Retry-After": str(RETRY_AFTER_S)})
    except ShuttingDown:
        raise ApiError(503, "the server is shutting down", type="server_error", code="shutting_down")
    reply = Reply(chat, served.name)
    if body.stream:
        usage = bool(body.stream_options and body.stream_options.include_usage)
        return StreamingResponse(_stream(served, job, events, reply, usage), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache"})
    return await _whole(served, request, job, events, reply)


async def _whole(served: Served, request: Request, job: Job, events: asyncio.Queue, reply: Reply) -> Any:
    pieces: List[str] = []
    try:
        while True:
            try:
                event: Event = await asyncio.wait_for(events.get(), DISCONNECT_POLL_S)
            except asyncio.TimeoutError:
                if await request.is_disconnected():
                    served.scheduler.cancel(job)
                    return None
                continue
            if event.error is not None:
                raise ApiError(503, event.error, type="server_error")
            pieces.append(event.text)
            if event.finish_reason is not None:
                return reply.whole("".join(pieces), event.finish_reason, len(job.prompt), event.completion_tokens)
    finally:
        if not job.finished:
            served.scheduler.cancel(job)


def _sse(obj: Any) -> str:
    return f"data: {json.dumps(obj, ensure_ascii=False)}\n\n"


async def _stream(served: Served, job: Job, events: asyncio.Queue, reply: Reply, usage: bool) -> AsyncIterator[str]:
    try:
        if reply.chat:
            yield _sse(reply.chunk("", role=True, with_usage=usage))
        while True:
            event: Event = await events.get()
            if event.error is not None:
                yield _sse(error_body(event.error, "server_error"))
                break
            if event.text:
                yield _sse(reply.chunk(event.text, with_usage=usage))
            if event.finish_reason is not None:
                yield _sse(reply.chunk(None if reply.chat else "", event.finish_reason, with_usage=usage))
                if usage:
                    yield _sse(reply.usage_chunk(len(job.prompt), event.completion_tokens))
                break
        yield "data: [DONE]\n\n"
    finally:   # the client went away (the response is cancelled), or the reply is complete
        if not job.finished:
            served.scheduler.cancel(job)
