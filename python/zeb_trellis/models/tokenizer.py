"""Byte-level BPE tokenizer (GPT-2 style) from a GGUF file's vocabulary and merge list."""

from __future__ import annotations

from typing import Dict, List, Sequence


def _bytes_to_unicode() -> Dict[int, str]:
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


class Tokenizer:
    """Byte-level BPE (GPT-2 style, digits split one by one) from a GGUF vocabulary and merge list."""

    _PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""

    def __init__(self, tokens: Sequence[str], merges: Sequence[str], token_types: Sequence[int],
                 bos_id: int, eos_id: int) -> None:
        import regex

        self.tokens = list(tokens)
        self.vocab = {t: i for i, t in enumerate(self.tokens)}
        self.ranks = {tuple(m.split(" ", 1)): i for i, m in enumerate(merges)}
        self.bos_id, self.eos_id = bos_id, eos_id
        self.specials = [t for t, ty in zip(self.tokens, token_types) if ty in (3, 4) and t]
        self._byte_enc = _bytes_to_unicode()
        self._byte_dec = {c: b for b, c in self._byte_enc.items()}
        self._pat = regex.compile(self._PATTERN)
        self._digits = regex.compile(r"\p{N}")
        self._special_re = regex.compile("(" + "|".join(regex.escape(s) for s in
                                                        sorted(self.specials, key=len, reverse=True)) + ")") \
            if self.specials else None
        self._cache: Dict[str, List[int]] = {}

    def _bpe(self, word: str) -> List[int]:
        hit = self._cache.get(word)
        if hit is not None:
            return hit
        parts = list(word)
        while len(parts) > 1:
            best, at = None, -1
            for i in range(len(parts) - 1):
                r = self.ranks.get((parts[i], parts[i + 1]))
                if r is not None and (best is None or r < best):
                    best, at = r, i
            if best is None:
                break
            parts[at:at + 2] = [parts[at] + parts[at + 1]]
        ids = [self.vocab[p] for p in parts]
        self._cache[word] = ids
        return ids

    def _encode_plain(self, text: str, out: List[int]) -> None:
        pieces: List[str] = []
        pos = 0
        for m in self._digits.finditer(text):
            if m.start() > pos:
                pieces.append(text[pos:m.start()])
            pieces.append(m.group())
            pos = m.end()
        if pos < len(text):
            pieces.append(text[pos:])
        for piece in pieces:
            for w in self._pat.findall(piece):
                out.extend(self._bpe("".join(self._byte_enc[b] for b in w.encode("utf-8"))))

    def encode(self, text: str) -> List[int]:
        """Token ids of text; special tokens written out (e.g. ``<|im_start|>``) become their ids."""
        out: List[int] = []
        chunks = self._special_re.split(text) if self._special_re is not None else [text]
        for i, chunk in enumerate(chunks):
            if i % 2 == 1:
                out.append(self.vocab[chunk])
            elif chunk:
                self._encode_plain(chunk, out)
        return out

    def decode(self, ids: Sequence[int]) -> str:
        data = bytearray()
        for i in ids:
            t = self.tokens[int(i)]
            if t in self.specials:
                data.extend(t.encode("utf-8"))
            else:
                data.extend(self._byte_dec.get(c, ord("?")) for c in t)
        return data.decode("utf-8", errors="replace")
