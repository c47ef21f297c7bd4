"""The request bodies and reply objects of the OpenAI API's completions and chat completions.

Known fields are checked strictly (a string where a number belongs is an
error, not converted); fields this server does not know are ignored.
"""

from __future__ import annotations

import time
import uuid
from typing import Any, Dict, List, Literal, Optional, Union

from typing_extensions import Annotated

from pydantic import BaseModel, ConfigDict, Field

STOP_STRINGS = 4
"""The most stop strings a request may give (as the OpenAI API allows)."""


class _Body(BaseModel):
    model_config = ConfigDict(strict=True, extra="ignore", protected_namespaces=())


class StreamOptions(_Body):
    include_usage: bool = False


class _Sampling(_Body):
    model: Optional[str] = None
    max_tokens: Optional[int] = Field(None, ge=1)
    temperature: Optional[float] = Field(None, ge=0.0, le=2.0)
    top_p: Optional[float] = Field(None, gt=0.0, le=1.0)
    seed: Optional[int] = Field(None, ge=-2 ** 63, lt=2 ** 64)
    stop: Union[str, Annotated[List[str], Field(max_length=STOP_STRINGS)], None] = None
    stream: Optional[bool] = False
    stream_options: Optional[StreamOptions] = None
    n: Optional[int] = Field(None, ge=1, le=1, description="only 1 choice per request")

    def stop_strings(self) -> tuple:
        return (self.stop,) if isinstance(self.stop, str) else tuple(self.stop or ())


class CompletionRequest(_Sampling):
    prompt: str


class TextPart(_Body):
    type: Literal["text"]
    text: str


class Message(_Body):
    role: str
    content: Union[str, List[TextPart], None] = None

    def text(self) -> str:
        if isinstance(self.content, list):
            return "".join(p.text for p in self.content)
        return self.content or ""


class ChatRequest(_Sampling):
    messages: List[Message] = Field(min_length=1)
    max_completion_tokens: Optional[int] = Field(None, ge=1)


def error_body(message: str, type: str = "invalid_request_error", param: Optional[str] = None,
               code: Optional[str] = None) -> Dict[str, Any]:
    return {"error": {"message": message, "type": type, "param": param, "code": code}}


def usage(prompt_tokens: int, completion_tokens: int) -> Dict[str, int]:
    return {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens}


class Reply:
    """The ids, times and shapes of one request's reply objects, streamed or whole."""

    def __init__(self, chat: bool, model: str) -> None:
        self.chat, self.model = chat, model
        self.id = ("chatcmpl-" if chat else "cmpl-") + uuid.uuid4().hex
        self.created = int(time.time())

    def _object(self, kind: str, choices: List[Dict[str, Any]], **extra: Any) -> Dict[str, Any]:
        return {"id": self.id, "object": kind, "created": self.created, "model": self.model, "choices": choices,
                **extra}

    def whole(self, text: str, finish_reason: str, prompt_tokens: int, completion_tokens: int) -> Dict[str, Any]:
        if self.chat:
            choice = {"index": 0, "message": {"role": "assistant", "content": text}, "logprobs": None,
                      "finish_reason": finish_reason}
        else:
            choice = {"index": 0, "text": text, "logprobs": None, "finish_reason": finish_reason}
        return self._object("chat.completion" if self.chat else "text_completion", [choice],
                            usage=usage(prompt_tokens, completion_tokens))

    def chunk(self, text: Optional[str], finish_reason: Optional[str] = None, role: bool = False,
              with_usage: bool = False) -> Dict[str, Any]:
        """A streamed piece: text (None: no content, as in the last chunk), the finish reason on the last."""
        if self.chat:
            delta: Dict[str, Any] = {"role": "assistant"} if role else {}
            if text is not None:
                delta["content"] = text
            choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}
        else:
            choice = {"index": 0, "text": text or "", "logprobs": None, "finish_reason": finish_reason}
        extra = {"usage": None} if with_usage else {}
        return self._object("chat.completion.chunk" if self.chat else "text_completion", [choice], **extra)

    def usage_chunk(self, prompt_tokens: int, completion_tokens: int) -> Dict[str, Any]:
        """The chunk after the last one that ``stream_options.include_usage`` asks for: no choices, the usage."""
        return self._object("chat.completion.chunk" if self.chat else "text_completion", [],
                            usage=usage(prompt_tokens, completion_tokens))
