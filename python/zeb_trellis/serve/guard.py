"""What every HTTP request passes before the application sees it: the API key and the body's size limit.

The body is read here, whole, up to the limit (413 past it, whether the
client announced its length or not), then handed on to the application;
whatever the client sends after it (its disconnection) goes straight through.
"""

from __future__ import annotations

import hmac
import json
from typing import Any, Callable, Dict, Iterable, Optional, Tuple

from .protocol import error_body

MAX_BODY = 4 * 1024 * 1024
"""The default limit of a request body, in bytes."""

DRAINED = 16 * 1024 * 1024
"""How much of a body past the limit is still read (and dropped) before the 413, so that a client still
writing its body reads the answer rather than a reset connection."""


async def send_error(send: Callable, status: int, body: Dict[str, Any],
                     headers: Iterable[Tuple[bytes, bytes]] = ()) -> None:
    data = json.dumps(body).encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(data)).encode()),
                            *headers]})
    await send({"type": "http.response.body", "body": data})


def authorised(headers: Dict[bytes, bytes], key: bytes) -> bool:
    scheme, _, given = headers.get(b"authorization", b"").partition(b" ")
    return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), key)


class Guard:
    """An ASGI application around ``app``: paths under /v1/ need ``Authorization: Bearer <api_key>`` when a
    key is set (/health and the API's description do not), and no body may pass ``max_body`` bytes."""

    def __init__(self, app: Callable, max_body: int = MAX_BODY, api_key: Optional[str] = None) -> None:
        self.app, self.max_body = app, max_body
        self.key = api_key.encode() if api_key else None

    async def __call__(self, scope: Dict[str, Any], receive: Callable, send: Callable) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        headers = dict(scope.get("headers") or [])
        if self.key is not None and scope["path"].startswith("/v1/") and not authorised(headers, self.key):
            return await send_error(send, 401, error_body(
                "a valid API key is needed: send it as the header 'Authorization: Bearer <key>'",
                code="invalid_api_key"), [(b"www-authenticate", b"Bearer")])
        too_large = error_body(f"the request body is larger than {self.max_body} bytes", code="request_too_large")
        try:
            announced = int(headers.get(b"content-length", b"0"))
        except ValueError:
            return await send_error(send, 400, error_body("the Content-Length header is not a number"))
        body, more, size = bytearray(), True, 0
        while more:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunk = message.get("body", b"")
            size += len(chunk)
            more = message.get("more_body", False)
            if announced > self.max_body or size > self.max_body:
                if more and size < DRAINED:
                    continue
                return await send_error(send, 413, too_large)
            body += chunk
        replayed = False

        async def replay() -> Dict[str, Any]:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": bytes(body), "more_body": False}
            return await receive()

        await self.app(scope, replay, send)
