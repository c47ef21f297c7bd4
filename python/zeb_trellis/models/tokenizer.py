"""Tokenizers of Llama-family models, built with the ``tokenizers`` library, and their chat templates.

A GGUF file describes its tokenizer by kind (``tokenizer.ggml.model``):

* ``gpt2``: byte-level BPE (SmolLM2, Llama 3, Qwen2, ...), split into words first by the
  pre-tokenizer the file names in ``tokenizer.ggml.pre`` (``GPT2_PRE_TOKENIZERS``);
* ``llama``: SentencePiece BPE (Llama 1/2, Mistral, TinyLlama): "▁" for spaces, a space put
  before the text, bytes without a token of their own written as ``<0xNN>`` tokens, merges
  recovered from the token scores when the file lists none.

Any other kind, or a pre-tokenizer not in the table, is refused: a guessed tokenizer would give
the model text it was never trained on without a word of warning.  ``Tokenizer.from_file``
reads a ``tokenizer.json``.  The chat template (Jinja, from the model's files: ``chat_template.jinja``
or ``tokenizer_config.json``) is rendered in a sandbox, since it comes from a file of unknown origin,
with what transformers gives templates beside the messages: ``raise_exception``, ``strftime_now``,
a ``tojson`` that leaves HTML characters alone, loop controls and the ``{% generation %}`` block
(which marks the assistant's text for training and renders its body unchanged).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from jinja2 import nodes
from jinja2.exceptions import TemplateError
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment
from tokenizers import AddedToken, Regex, decoders, models, normalizers, pre_tokenizers, processors
from tokenizers import Tokenizer as _HFTokenizer

# Token types of a GGUF vocabulary.
_GGUF_UNKNOWN, _GGUF_CONTROL, _GGUF_USER_DEFINED = 2, 3, 4
# Tokens written out as themselves in a text stand for their id (as llama.cpp reads a prompt).
_GGUF_MATCHED_WHOLE = (_GGUF_UNKNOWN, _GGUF_CONTROL, _GGUF_USER_DEFINED)

GGUF_KINDS = ("gpt2", "llama")
CHAT_TEMPLATE_FILE = "chat_template.jinja"
"""Where a model folder keeps its chat template beside ``tokenizer.json`` (transformers' newer layout; it wins
over a template in ``tokenizer_config.json``, as in transformers)."""

# The generic conversation format, ChatML (SmolLM2 and Qwen2 use it), for a model without a template
# of its own: only on request, since another model reads these markers as plain text.
GENERIC_CHAT_TEMPLATE = (
    "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")

# Word splits of the byte-level vocabularies, each as the model's own tokenizer.json writes it.
_LLAMA3_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
                 r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
_QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
                r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
_TEKKEN_SPLIT = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
                 r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
                 r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")


@dataclass(frozen=True)
class _PreTokenizer:
    """How a byte-level vocabulary cuts text into words before the merges apply.

    split: "gpt2" (GPT-2's own regex), "digits" (every digit alone, then GPT-2's regex) or a regex;
    ignore_merges: a word that is a whole token is that token, merges or not (tiktoken's rule, which
    Llama 3's vocabulary was made with); nfc: the text is NFC-normalised first; add_bos: whether the
    model's text starts with BOS when the file does not say.
    """

    split: str
    ignore_merges: bool = False
    nfc: bool = False
    add_bos: bool = False


_GPT2 = _PreTokenizer("gpt2")
_LLAMA3 = _PreTokenizer(_LLAMA3_SPLIT, ignore_merges=True, add_bos=True)
# The names are llama.cpp's (``tokenizer.ggml.pre``); a file without one means GPT-2's split.
GPT2_PRE_TOKENIZERS: Dict[str, _PreTokenizer] = {
    "default": _GPT2, "gpt-2": _GPT2,
    "smollm": _PreTokenizer("digits"), "starcoder": _PreTokenizer("digits"),
    "llama3": _LLAMA3, "llama-v3": _LLAMA3, "llama-bpe": _LLAMA3,
    "dbrx": _PreTokenizer(_LLAMA3_SPLIT), "smaug-bpe": _PreTokenizer(_LLAMA3_SPLIT),
    "qwen2": _PreTokenizer(_QWEN2_SPLIT, nfc=True),
    "tekken": _PreTokenizer(_TEKKEN_SPLIT, ignore_merges=True, add_bos=True),
}


def _pre_tokenizer(pre: Optional[str], where: str) -> _PreTokenizer:
    if pre is None:
        return _GPT2
    if pre not in GPT2_PRE_TOKENIZERS:
        raise ValueError(f"{where}pre-tokenizer {pre!r} of the gpt2 tokenizer is not supported "
                         f"(known: {', '.join(sorted(GPT2_PRE_TOKENIZERS))})")
    return GPT2_PRE_TOKENIZERS[pre]


def _merge_pairs(merges: Sequence[Any], where: str) -> List[Tuple[str, str]]:
    """GGUF merges ("a b") as pairs; the first character is never the separator (as llama.cpp reads them)."""
    pairs = []
    for m in merges:
        cut = m.find(" ", 1) if isinstance(m, str) else -1
        if cut < 0:
            raise ValueError(f"{where}malformed merge {m!r} in the tokenizer")
        pairs.append((m[:cut], m[cut + 1:]))
    return pairs


def merges_from_scores(tokens: Sequence[str], scores: Sequence[float]) -> List[Tuple[str, str]]:
    """The merges a SentencePiece BPE vocabulary implies: every split of a token into two tokens,
    best-scored result first (ties: longer left part, then longer right part first).

    SentencePiece merges the adjacent pair whose result scores best; BPE applies the merge ranked
    first, so ranking the merges by their result's score gives the same tokens.  The order is the
    one transformers and the Hugging Face conversion of SentencePiece models use.
    """
    vocab = {t: i for i, t in enumerate(tokens)}
    found = []
    for piece, score in dict(zip(tokens, scores)).items():
        local = [(piece[:k], piece[k:]) for k in range(1, len(piece)) if piece[:k] in vocab and piece[k:] in vocab]
        local.sort(key=lambda p: (vocab[p[0]], vocab[p[1]]))
        found.extend((a, b, score) for a, b in local)
    found.sort(key=lambda m: (m[2], len(m[0]), len(m[1])), reverse=True)
    return [(a, b) for a, b, _ in found]


def _check_list(values: Sequence[Any], kinds: Tuple[type, ...], n: int, name: str, where: str) -> None:
    if len(values) != n:
        raise ValueError(f"{where}the tokenizer has {n} tokens but {len(values)} {name}")
    bad = next((v for v in values if not isinstance(v, kinds) or isinstance(v, bool)), None)
    if bad is not None:
        raise ValueError(f"{where}the tokenizer's {name} hold {bad!r}, not a {kinds[0].__name__}")


class _GenerationBlock(Extension):
    """``{% generation %}...{% endgeneration %}``: its body, unchanged (transformers records where the body falls
    to mask training losses; a prompt needs only the text)."""

    tags = {"generation"}

    def parse(self, parser: Any) -> nodes.Node:
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(("name:endgeneration",), drop_needle=True)
        return nodes.CallBlock(self.call_method("_body"), [], [], body).set_lineno(lineno)

    def _body(self, caller: Any) -> str:
        return caller()


def _tojson(x: Any, ensure_ascii: bool = False, indent: Any = None, separators: Any = None,
            sort_keys: bool = False) -> str:
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def _strftime_now(fmt: str) -> str:
    return datetime.now().strftime(fmt)


class Tokenizer:
    """Text to token ids and back, with the model's special tokens and chat template.

    add_bos: ``encode`` puts the BOS token first (unless the text already starts with it), as the
    model was trained; Llama 1/2 and Llama 3 want it, SmolLM2 and Qwen2 do not.
    """

    def __init__(self, tokenizer: _HFTokenizer, bos_id: Optional[int], eos_ids: Sequence[int],
                 chat_template: Optional[str] = None, add_bos: bool = False) -> None:
        self._tk = tokenizer
        self.bos_id = bos_id
        self.eos_ids = [int(i) for i in eos_ids]
        self.chat_template = chat_template
        self.add_bos = bool(add_bos) and bos_id is not None

    @property
    def eos_id(self) -> Optional[int]:
        return self.eos_ids[0] if self.eos_ids else None

    @property
    def vocab_size(self) -> int:
        return self._tk.get_vocab_size(with_added_tokens=True)

    @classmethod
    def from_gguf(cls, where: str, kind: str, tokens: Sequence[str], token_types: Optional[Sequence[int]] = None,
                  bos_id: Optional[int] = None, eos_ids: Sequence[int] = (), chat_template: Optional[str] = None, *,
                  pre: Optional[str] = None, merges: Optional[Sequence[str]] = None,
                  scores: Optional[Sequence[float]] = None, unk_id: Optional[int] = None,
                  add_bos: Optional[bool] = None, add_space_prefix: Optional[bool] = None) -> "Tokenizer":
        """The tokenizer of a GGUF file from its ``tokenizer.ggml.*`` values (None: absent from the file).

        where: the file, named in the errors.  Raises ``ValueError`` for a kind or pre-tokenizer that is
        not supported and for values that do not fit together.
        """
        at = f"{where}: " if where else ""
        if kind not in GGUF_KINDS:
            raise ValueError(f"{at}tokenizer kind {kind!r} is not supported (supported: {', '.join(GGUF_KINDS)})")
        n = len(tokens)
        _check_list(tokens, (str,), n, "tokens", at)
        types = [1] * n if token_types is None else token_types
        _check_list(types, (int,), n, "token types", at)
        if kind == "gpt2":
            if merges is None:
                raise ValueError(f"{at}the gpt2 tokenizer has no merges")
            default_bos = _pre_tokenizer(pre, at).add_bos
            return cls.from_bpe(tokens, merges, types, bos_id, eos_ids, chat_template, pre=pre,
                                add_bos=default_bos if add_bos is None else add_bos, where=at)
        if merges is None:
            if scores is None:
                raise ValueError(f"{at}the llama tokenizer has neither merges nor token scores")
            _check_list(scores, (float, int), n, "scores", at)
        if unk_id is not None and not 0 <= unk_id < n:
            raise ValueError(f"{at}unknown token id {unk_id} is not in the vocabulary of {n} tokens")
        return cls.from_spm(tokens, types, bos_id, eos_ids, chat_template, merges=merges, scores=scores,
                            unk_id=unk_id, add_bos=True if add_bos is None else add_bos,
                            add_space_prefix=True if add_space_prefix is None else add_space_prefix, where=at)

    @classmethod
    def from_bpe(cls, tokens: Sequence[str], merges: Sequence[str], token_types: Sequence[int], bos_id: Optional[int],
                 eos_ids: Sequence[int], chat_template: Optional[str] = None,
                 pre: Optional[str] = "smollm", add_bos: bool = False, where: str = "") -> "Tokenizer":
        """A byte-level BPE tokenizer from a GGUF vocabulary (tokens in id order), merges ("a b") and token types.

        pre: the word split, by its ``tokenizer.ggml.pre`` name (None: GPT-2's); the default splits
        digits one by one, as SmolLM2 does."""
        style = _pre_tokenizer(pre, where)
        vocab = {t: i for i, t in enumerate(tokens)}
        pairs = _merge_pairs(merges, where)
        try:
            bpe = models.BPE(vocab=vocab, merges=pairs, fuse_unk=False, ignore_merges=style.ignore_merges)
        except Exception as e:  # the library raises its own exception type, e.g. for a merge of unknown tokens
            raise ValueError(f"{where}the tokenizer's vocabulary and merges do not fit together ({e})") from e
        tk = _HFTokenizer(bpe)
        if style.nfc:
            tk.normalizer = normalizers.NFC()
        if style.split == "gpt2":
            tk.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
        elif style.split == "digits":
            tk.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Digits(individual_digits=True),
                                                        pre_tokenizers.ByteLevel(add_prefix_space=False,
                                                                                 use_regex=True)])
        else:
            tk.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Split(Regex(style.split), behavior="isolated"),
                                                        pre_tokenizers.ByteLevel(add_prefix_space=False,
                                                                                 use_regex=False)])
        tk.decoder = decoders.ByteLevel()
        return cls._finish(tk, tokens, token_types, bos_id, eos_ids, chat_template, add_bos, where)

    @classmethod
    def from_spm(cls, tokens: Sequence[str], token_types: Sequence[int], bos_id: Optional[int], eos_ids: Sequence[int],
                 chat_template: Optional[str] = None, *, merges: Optional[Sequence[str]] = None,
                 scores: Optional[Sequence[float]] = None, unk_id: Optional[int] = None, add_bos: bool = True,
                 add_space_prefix: bool = True, where: str = "") -> "Tokenizer":
        """A SentencePiece BPE tokenizer (``tokenizer.ggml.model == "llama"``) from a GGUF vocabulary.

        Spaces are "▁"; with add_space_prefix a "▁" starts the text and every piece of it after a
        special token (llama.cpp and the SentencePiece model do the same, so "  hi" is "▁▁▁hi").
        A character without a token is its UTF-8 bytes as ``<0xNN>`` tokens, or the unknown token
        when the vocabulary has no byte tokens.  merges: the file's, or else recovered from scores."""
        vocab = {t: i for i, t in enumerate(tokens)}
        pairs = _merge_pairs(merges, where) if merges is not None else merges_from_scores(tokens, scores or [])
        if unk_id is None:
            unk_id = next((i for i, ty in enumerate(token_types) if ty == _GGUF_UNKNOWN), None)
        try:
            bpe = models.BPE(vocab=vocab, merges=pairs, unk_token=None if unk_id is None else tokens[unk_id],
                             fuse_unk=True, byte_fallback=True)
        except Exception as e:  # the library raises its own exception type, e.g. for a merge of unknown tokens
            raise ValueError(f"{where}the tokenizer's vocabulary and merges do not fit together ({e})") from e
        tk = _HFTokenizer(bpe)
        prefix = [normalizers.Prepend("\u2581")] if add_space_prefix else []
        tk.normalizer = normalizers.Sequence(prefix + [normalizers.Replace(" ", "\u2581")])
        strip = [decoders.Strip(content=" ", left=1, right=0)] if add_space_prefix else []
        tk.decoder = decoders.Sequence([decoders.Replace("\u2581", " "), decoders.ByteFallback(), decoders.Fuse()]
                                       + strip)
        return cls._finish(tk, tokens, token_types, bos_id, eos_ids, chat_template, add_bos, where)

    @classmethod
    def _finish(cls, tk: _HFTokenizer, tokens: Sequence[str], token_types: Sequence[int], bos_id: Optional[int],
                eos_ids: Sequence[int], chat_template: Optional[str], add_bos: bool, where: str) -> "Tokenizer":
        """Special tokens matched whole in the text, and BOS put first as a post-processor too, so that a
        saved ``tokenizer.json`` keeps it."""
        specials = [t for t, ty in zip(tokens, token_types) if ty in _GGUF_MATCHED_WHOLE and t]
        tk.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in specials])
        if add_bos:
            if bos_id is None or not 0 <= bos_id < len(tokens):
                raise ValueError(f"{where}the tokenizer puts a BOS token first but its BOS id is "
                                 f"{'missing' if bos_id is None else bos_id}")
            bos = tokens[bos_id]
            try:
                tk.post_processor = processors.TemplateProcessing(single=[bos, "$A"], pair=[bos, "$A", "$B:1"],
                                                                  special_tokens=[(bos, bos_id)])
            except Exception as e:  # the library raises its own exception type for a token it cannot template
                raise ValueError(f"{where}the BOS token {bos!r} cannot start a template ({e})") from e
        return cls(tk, bos_id, eos_ids, chat_template, add_bos)

    @classmethod
    def from_file(cls, path: Union[str, Path], config: Optional[Dict[str, Any]] = None) -> "Tokenizer":
        """``tokenizer.json`` of a Hugging Face-style folder; bos/eos and the chat template from
        ``tokenizer_config.json`` beside it (or the model config)."""
        path = Path(path)
        try:
            tk = _HFTokenizer.from_file(str(path))
        except Exception as e:  # the library raises its own exception type for a malformed file
            raise ValueError(f"{path}: not a readable tokenizer.json ({e})") from e
        cfg: Dict[str, Any] = {}
        side = path.parent / "tokenizer_config.json"
        if side.is_file():
            try:
                cfg = json.loads(side.read_text(encoding="utf-8"))
            except (ValueError, UnicodeDecodeError) as e:
                raise ValueError(f"{side}: not valid JSON ({e})") from e
            if not isinstance(cfg, dict):
                raise ValueError(f"{side}: expected a JSON object")
        config = config or {}

        def token_id(value: Any) -> Optional[int]:
            if isinstance(value, dict):
                value = value.get("content")
            if isinstance(value, str):
                return tk.token_to_id(value)
            return int(value) if isinstance(value, int) else None

        bos = token_id(cfg.get("bos_token")) if cfg.get("bos_token") is not None else config.get("bos_token_id")
        eos = config.get("eos_token_id")
        eos_ids = eos if isinstance(eos, list) else [] if eos is None else [eos]
        eos_tok = token_id(cfg.get("eos_token"))
        if eos_tok is not None and eos_tok not in eos_ids:
            eos_ids = [eos_tok] + list(eos_ids)
        template = cfg.get("chat_template")
        jinja = path.parent / CHAT_TEMPLATE_FILE
        if jinja.is_file():
            try:
                template = jinja.read_text(encoding="utf-8")
            except (OSError, UnicodeDecodeError) as e:
                raise ValueError(f"{jinja}: not a readable UTF-8 file ({e})") from e
        if isinstance(template, list):  # several named templates: take the default one
            template = next((t.get("template") for t in template if isinstance(t, dict) and t.get("name") == "default"),
                            None)
        add_bos = cfg.get("add_bos_token")
        if not isinstance(add_bos, bool):  # as the tokenizer's own post-processor does (e.g. "<s> $A")
            try:
                first = tk.encode("", add_special_tokens=True).ids[:1]
            except Exception as e:  # the library raises its own exception type for a post-processor it cannot run
                raise ValueError(f"{path}: the tokenizer cannot encode ({e})") from e
            add_bos = bos is not None and first == [bos]
        elif add_bos and not (isinstance(bos, int) and 0 <= bos < tk.get_vocab_size(with_added_tokens=True)):
            raise ValueError(f"{side}: add_bos_token is set but the BOS token is {bos!r}, not one of the vocabulary")
        return cls(tk, bos, [int(i) for i in eos_ids], template if isinstance(template, str) else None, add_bos)

    def encode(self, text: str) -> List[int]:
        """Token ids of text; special tokens written out (e.g. ``<|im_start|>``) become their ids.

        With ``add_bos`` the ids start with BOS, once: a text that starts with the BOS token itself (a
        chat template's ``{{ bos_token }}``) does not get a second one."""
        ids = self._tk.encode(text, add_special_tokens=False).ids
        if self.add_bos and ids[:1] != [self.bos_id]:
            ids.insert(0, self.bos_id)
        return ids

    def decode(self, ids: Sequence[int]) -> str:
        return self._tk.decode([int(i) for i in ids], skip_special_tokens=False)

    def token_to_id(self, token: str) -> Optional[int]:
        return self._tk.token_to_id(token)

    def apply_chat_template(self, messages: Sequence[Dict[str, str]], add_generation_prompt: bool = True,
                            generic: bool = False, variables: Optional[Dict[str, Any]] = None) -> str:
        """The prompt text of a conversation (``[{"role": ..., "content": ...}]``) in the model's own format.

        generic: the generic ChatML format (``GENERIC_CHAT_TEMPLATE``) in place of the model's own;
        variables: more names for the template (SmolLM3's ``enable_thinking``, for one).
        A model without a template is a ``ValueError`` unless generic is asked for: a format the model
        was not trained on makes it answer badly, so it is never chosen silently.
        """
        template = GENERIC_CHAT_TEMPLATE if generic else self.chat_template
        if not template:
            raise ValueError("the model has no chat template of its own; give it one, or ask for the generic "
                             "ChatML format (<|im_start|>role ... <|im_end|>) explicitly")
        env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                            extensions=[_GenerationBlock, "jinja2.ext.loopcontrols"])
        env.filters["tojson"] = _tojson
        env.globals["strftime_now"] = _strftime_now

        def raise_exception(message: str) -> None:
            raise TemplateError(message)

        env.globals["raise_exception"] = raise_exception
        special = {"bos_token": "" if self.bos_id is None else self.decode([self.bos_id]),
                   "eos_token": "" if self.eos_id is None else self.decode([self.eos_id])}
        try:
            return env.from_string(template).render(**{**(variables or {}), **special}, messages=list(messages),
                                                    add_generation_prompt=add_generation_prompt)
        except TemplateError as e:
            raise ValueError(f"the model's chat template failed: {e}") from e
