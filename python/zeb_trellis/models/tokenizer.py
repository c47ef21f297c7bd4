"""Tokenizers of Llama-family models, built with the ``tokenizers`` library, and their chat templates.

``Tokenizer.from_bpe`` builds a byte-level BPE tokenizer (GPT-2 style, digits
split one by one, as SmolLM2 and Llama 3 use) from a GGUF file's vocabulary
and merge list; ``Tokenizer.from_file`` reads a ``tokenizer.json``.  The chat
template (Jinja, from the model's files) is rendered in a sandbox: it comes
from a file of unknown origin.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Union

from tokenizers import AddedToken, decoders, models, pre_tokenizers
from tokenizers import Tokenizer as _HFTokenizer

# Token types of a GGUF vocabulary that are written out as themselves.
_GGUF_CONTROL, _GGUF_USER_DEFINED = 3, 4


class Tokenizer:
    """Text to token ids and back, with the model's special tokens and chat template."""

    def __init__(self, tokenizer: _HFTokenizer, bos_id: Optional[int], eos_ids: Sequence[int],
                 chat_template: Optional[str] = None) -> None:
        self._tk = tokenizer
        self.bos_id = bos_id
        self.eos_ids = [int(i) for i in eos_ids]
        self.chat_template = chat_template

    @property
    def eos_id(self) -> Optional[int]:
        return self.eos_ids[0] if self.eos_ids else None

    @property
    def vocab_size(self) -> int:
        return self._tk.get_vocab_size(with_added_tokens=True)

    @classmethod
    def from_bpe(cls, tokens: Sequence[str], merges: Sequence[str], token_types: Sequence[int], bos_id: Optional[int],
                 eos_ids: Sequence[int], chat_template: Optional[str] = None) -> "Tokenizer":
        """A byte-level BPE tokenizer from a GGUF vocabulary (tokens in id order), merges ("a b") and token types."""
        vocab = {t: i for i, t in enumerate(tokens)}
        pairs = []
        for m in merges:
            parts = m.split(" ", 1)
            if len(parts) != 2:
                raise ValueError(f"malformed merge {m!r} in the tokenizer")
            pairs.append((parts[0], parts[1]))
        try:
            bpe = models.BPE(vocab=vocab, merges=pairs, fuse_unk=False)
        except Exception as e:  # the library raises its own exception type, e.g. for a merge of unknown tokens
            raise ValueError(f"the tokenizer's vocabulary and merges do not fit together ({e})") from e
        tk = _HFTokenizer(bpe)
        tk.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Digits(individual_digits=True),
                                                    pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)])
        tk.decoder = decoders.ByteLevel()
        specials = [t for t, ty in zip(tokens, token_types) if ty in (_GGUF_CONTROL, _GGUF_USER_DEFINED) and t]
        tk.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in specials])
        return cls(tk, bos_id, eos_ids, chat_template)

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
        if isinstance(template, list):  # several named templates: take the default one
            template = next((t.get("template") for t in template if isinstance(t, dict) and t.get("name") == "default"),
                            None)
        return cls(tk, bos, [int(i) for i in eos_ids], template if isinstance(template, str) else None)

    def encode(self, text: str) -> List[int]:
        """Token ids of text; special tokens written out (e.g. ``<|im_start|>``) become their ids."""
        return self._tk.encode(text, add_special_tokens=False).ids

    def decode(self, ids: Sequence[int]) -> str:
        return self._tk.decode([int(i) for i in ids], skip_special_tokens=False)

    def token_to_id(self, token: str) -> Optional[int]:
        return self._tk.token_to_id(token)

    def apply_chat_template(self, messages: Sequence[Dict[str, str]], add_generation_prompt: bool = True) -> str:
        """The prompt text of a conversation (``[{"role": ..., "content": ...}]``) in the model's own format.

        Without a template of its own the model gets the ChatML format
        (``<|im_start|>role ... <|im_end|>``), which SmolLM2 and Qwen2 use.
        """
        if not self.chat_template:
            text = "".join(f"<|im_start|>{m['role']}\n{m['content']}<|im_end|>\n" for m in messages)
            return text + ("<|im_start|>assistant\n" if add_generation_prompt else "")
        from jinja2.exceptions import TemplateError
        from jinja2.sandbox import ImmutableSandboxedEnvironment

        env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)

        def raise_exception(message: str) -> None:
            raise TemplateError(message)

        env.globals["raise_exception"] = raise_exception
        special = {"bos_token": "" if self.bos_id is None else self.decode([self.bos_id]),
                   "eos_token": "" if self.eos_id is None else self.decode([self.eos_id])}
        try:
            return env.from_string(self.chat_template).render(messages=list(messages),
                                                              add_generation_prompt=add_generation_prompt, **special)
        except TemplateError as e:
            raise ValueError(f"the model's chat template failed: {e}") from e
