"""Generated text as its tokens come: only whole characters, never a piece of a stop string, and cut
where the first stop string begins (the command line's stream and each of the server's requests)."""

from __future__ import annotations

from typing import List, Sequence


class TextStream:
    """``push(token)`` -> the text that can be sent now; ``stopped`` once a stop string has appeared (the
    text ends before it); ``flush()`` -> what was held back, at the end.

    Each token decodes only the ids since the last whole character came out, so a long reply costs the
    same per token as a short one.  The stretch decoded starts where one decoded before ended cleanly, and
    its text is that of the ids before it taken away from that of all of it: a tokenizer that shows a
    stretch's first token differently from the middle of a text (a leading space dropped, say) shows it so
    in both."""

    def __init__(self, tokenizer, stop: Sequence[str] = ()) -> None:
        self.tok = tokenizer
        self.stop = [s for s in stop if s]
        self.ids: List[int] = []
        self.decoded = ""      # the text of ids[:self.read], which ends in a whole character
        self.start = 0         # where the stretch decoded next begins (in ids)
        self.read = 0          # ids up to here are in self.decoded
        self.text = ""         # the text so far, cut at a stop string
        self.sent = 0          # characters of it already handed out
        self.stopped = False

    def _new_text(self) -> str:
        """The text of every id so far, from the stretch since ``start``."""
        before = self.tok.decode(self.ids[self.start:self.read])
        return self.decoded + self.tok.decode(self.ids[self.start:])[len(before):]

    def push(self, token: int) -> str:
        if self.stopped:
            return ""
        self.ids.append(int(token))
        text = self._new_text()
        if text.endswith("\ufffd"):  # a character still incomplete
            return ""
        self.decoded, self.start, self.read = text, self.read, len(self.ids)
        if self._cut(text):
            return self._take(len(self.text))
        return self._take(len(text) - self._held(text))

    def _cut(self, text: str) -> bool:
        """Takes text as the text so far, cut before the first stop string in it; whether there was one."""
        # a stop string lies wholly in the text not yet sent: what was sent held no start of one
        found = [i for i in (text.find(s, self.sent) for s in self.stop) if i >= 0]
        self.stopped = bool(found)
        self.text = text[:min(found)] if found else text
        return self.stopped

    def _held(self, text: str) -> int:
        """Characters at the end of text that may be the start of a stop string."""
        held = 0
        for s in self.stop:
            for n in range(min(len(s) - 1, len(text) - self.sent), held, -1):
                if text.endswith(s[:n]):
                    held = n
                    break
        return held

    def _take(self, end: int) -> str:
        out = self.text[self.sent:end]
        self.sent = max(self.sent, end)
        return out

    def flush(self) -> str:
        """The rest of the text (held back as a possible stop string's start, or an incomplete character's
        bytes as the tokenizer shows them)."""
        if not self.stopped and self.ids:
            self._cut(self._new_text())
        return self._take(len(self.text))
