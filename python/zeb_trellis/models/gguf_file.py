"""Reading a Llama-family GGUF file (llama, smollm3, qwen2, granitemoe): its config, its weights as float32, its
tokenizer.

A ``smollm3`` file is a llama file (the same tensors, the same rotary layout of
queries and keys) whose every fourth layer applies no rotary embedding: the
file has no key for it, llama.cpp fixes the step at 4 (layer i rotates unless
(i + 1) % 4 == 0), as SmolLM3 was trained.

A ``granitemoe`` file is a llama file whose layers hold a router
(``ffn_gate_inp``) and their experts' gate, up and down projections stacked
(``ffn_{gate,up,down}_exps``; gate and up are stacked into the decoder's w13
here), with GraniteMoE's multipliers under ``granitemoe.embedding_scale``,
``attention.scale``, ``residual_scale`` and ``logit_scale``.

The file is untrusted: everything read from it is checked (architecture,
numbers, tensor names and shapes) before a tensor is built, and a file the
``gguf`` package cannot parse is a ``ValueError`` naming the file.
"""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

import gguf
import numpy as np
import torch
from torch import Tensor

from .decoder import DecoderConfig, Stage, check_weights, config_of, in_layers
from .gguf_header import check_header
from .tokenizer import Tokenizer

ARCHITECTURES = ("llama", "smollm3", "qwen2", "granitemoe")
PERMUTED_ROPE = ("llama", "smollm3", "granitemoe")
"""Architectures whose files hold queries and keys with each head's rotary pairs adjacent."""
NO_ROPE_STEP = {"smollm3": 4}
"""Every this many layers, the last applies no rotary embedding (llama.cpp's own fixed step)."""

_PROJ = {"q_proj": "attn_q", "k_proj": "attn_k", "v_proj": "attn_v", "o_proj": "attn_output",
         "gate_proj": "ffn_gate", "up_proj": "ffn_up", "down_proj": "ffn_down"}


def gguf_to_hf_rope(w: Tensor, n_heads: int) -> Tensor:
    """A query or key projection from the GGUF layout of llama files (each head's rotary pairs adjacent)
    back to the Hugging Face layout (each head's pairs split into first and second halves)."""
    out, inp = w.shape
    hd = out // n_heads
    return w.reshape(n_heads, hd // 2, 2, inp).transpose(1, 2).reshape(out, inp)


_GLOBAL = {"token_embd.weight": "embed", "output_norm.weight": "norm", "output.weight": "head"}
_IN_BLOCK = {**{g: p for p, g in _PROJ.items()}, "attn_norm": "attn_norm", "ffn_norm": "ffn_norm",
             "ffn_gate_inp": "router", "ffn_gate_exps": "experts.gate", "ffn_up_exps": "experts.up",
             "ffn_down_exps": "experts.w2"}
_SCALES = {"embedding_scale": "embedding_scale", "residual_scale": "residual_scale", "logit_scale": "logit_scale"}
"""Three of the decoder config's multipliers and their keys (after the architecture's name) in a granitemoe file
(1 when absent); the attention's scale is ``attention.scale`` (1 / sqrt(head_dim) when absent)."""


def _our_name(name: str) -> str:
    """The decoder's name of a GGUF tensor (``blk.3.attn_q.weight`` -> ``layers.3.q_proj``), '' if unused."""
    if name in _GLOBAL:
        return _GLOBAL[name]
    parts = name.split(".")
    if len(parts) != 4 or parts[0] != "blk" or not parts[1].isdigit() or parts[2] not in _IN_BLOCK:
        return ""
    ours = f"layers.{int(parts[1])}.{_IN_BLOCK[parts[2]]}"
    if parts[3] == "weight":
        return ours
    return ours + ".bias" if parts[3] == "bias" and parts[2] in _PROJ.values() else ""


def _reader(path: Path) -> Any:
    check_header(path)
    try:
        return gguf.GGUFReader(str(path))
    except Exception as e:  # the reader raises whatever numpy or struct raise on a bad file
        raise ValueError(f"{path}: not a readable GGUF file ({type(e).__name__}: {e})") from e


_AS_STORED = {gguf.GGMLQuantizationType.F32: None, gguf.GGMLQuantizationType.F16: None,
              gguf.GGMLQuantizationType.BF16: torch.bfloat16}
"""The tensor types a mapped read keeps as they are stored (bf16 comes as bytes, and is viewed as bf16)."""


def _as_stored(t: Any, shape: List[int]) -> Tensor:
    """A float32, float16 or bf16 matrix of the file as a read-only view of the mapped file; a vector (a
    norm, a bias) as a copy."""
    arr = np.asarray(t.data)
    if _AS_STORED[t.tensor_type] is torch.bfloat16:
        arr = arr.view(np.int16)
    with warnings.catch_warnings():
        # read-only memory: the package never writes a mapped weight
        warnings.filterwarnings("ignore", message="The given NumPy array is not writable")
        out = torch.from_numpy(arr.reshape(shape))
    if _AS_STORED[t.tensor_type] is torch.bfloat16:
        out = out.view(torch.bfloat16)
    return out if out.dim() >= 2 else out.clone()


def read_gguf(path: Union[str, Path], stage: Optional[Stage] = None, mapped: bool = False
              ) -> Tuple[DecoderConfig, Dict[str, Tensor], Tokenizer]:
    """Config, float32 weights (the names of ``decoder``) and tokenizer of a GGUF model file;
    ``stage(n_layers)``: the only decoder layers to dequantise (the file is memory-mapped: the others are
    never read).  ``mapped``: float32, float16 and bf16 tensors stay as they are stored, in the mapped file
    (the rotary projections of llama files in a permuted copy of their own dtype); quantised ones are
    dequantised to float32 as always."""
    path = Path(path)
    r = _reader(path)

    field = _field_getter(r, path)

    arch = field("general.architecture", str)
    if arch not in ARCHITECTURES:
        raise ValueError(f"{path}: unsupported architecture {arch!r} (supported: {', '.join(ARCHITECTURES)})")
    tokens = field("tokenizer.ggml.tokens", list)
    n_layers = field(f"{arch}.block_count")
    step = NO_ROPE_STEP.get(arch)
    # every layer has its tensors, so a count beyond the file's tensors is refused before flags are built for it
    if step is not None and n_layers > len(r.tensors):
        raise ValueError(f"{path}: block_count {n_layers} does not fit the file's {len(r.tensors)} tensors")
    moe = {}
    ffn = field(f"{arch}.feed_forward_length")
    if arch == "granitemoe":
        shared = next((t.name for t in r.tensors if "_shexp" in t.name), None)
        if shared is not None:
            raise ValueError(f"{path}: shared experts ({shared}) are not supported")
        ffn = field(f"{arch}.expert_feed_forward_length", int, ffn)   # the experts' width, where it is given
        moe = {"n_experts": field(f"{arch}.expert_count"), "n_experts_used": field(f"{arch}.expert_used_count"),
               **{ours: field(f"{arch}.{key}", float, 1.0) for ours, key in _SCALES.items()},
               "attention_scale": field(f"{arch}.attention.scale", float, None)}
    cfg = config_of(
        str(path), vocab_size=len(tokens), dim=field(f"{arch}.embedding_length"), n_layers=n_layers,
        n_heads=field(f"{arch}.attention.head_count"), n_kv_heads=field(f"{arch}.attention.head_count_kv"),
        ffn_dim=ffn, norm_eps=field(f"{arch}.attention.layer_norm_rms_epsilon", float),
        rope_base=field(f"{arch}.rope.freq_base", float, 10000.0), context=field(f"{arch}.context_length"),
        attention_bias=arch == "qwen2", tie_embeddings="output.weight" not in {t.name for t in r.tensors},
        arch=arch, bos_id=field("tokenizer.ggml.bos_token_id", int, None),
        eos_ids=[field("tokenizer.ggml.eos_token_id")],
        rope_layers=None if step is None else [int((i + 1) % step != 0) for i in range(n_layers)], **moe)
    layers = None if stage is None else stage(cfg.n_layers)
    weights: Dict[str, Tensor] = {}
    for t in r.tensors:
        name = _our_name(t.name)
        if not name or not in_layers(name, layers):
            continue
        shape = [int(d) for d in reversed(t.shape)]
        try:
            if mapped and t.tensor_type in _AS_STORED:
                weights[name] = _as_stored(t, shape)
                continue
            arr = np.asarray(gguf.quants.dequantize(t.data, t.tensor_type), dtype=np.float32).reshape(shape)
        except Exception as e:
            raise ValueError(f"{path}: tensor {t.name!r} cannot be read ({type(e).__name__}: {e})") from e
        weights[name] = torch.from_numpy(arr.copy())
    weights = {k: v for k, v in weights.items() if not k.endswith(".bias") or cfg.attention_bias}
    for i in (range(cfg.n_layers) if layers is None else layers) if cfg.n_experts else ():
        # gate above up, as the decoder's w13 (and transformers' input_linear) holds them
        gate, up = weights.pop(f"layers.{i}.experts.gate", None), weights.pop(f"layers.{i}.experts.up", None)
        if gate is not None and up is not None and gate.shape == up.shape and gate.dim() == 3:
            weights[f"layers.{i}.experts.w13"] = torch.cat((gate, up), dim=1)
    check_weights(cfg, weights, str(path), held=layers)
    if arch in PERMUTED_ROPE:
        for i in range(cfg.n_layers) if layers is None else layers:
            weights[f"layers.{i}.q_proj"] = gguf_to_hf_rope(weights[f"layers.{i}.q_proj"], cfg.n_heads)
            weights[f"layers.{i}.k_proj"] = gguf_to_hf_rope(weights[f"layers.{i}.k_proj"], cfg.n_kv_heads)
    # SmolLM3's own tokenizer puts no BOS first (nor does its chat template): none unless the file asks for one
    tok = _tokenizer(r, path, cfg.bos_id, cfg.eos_ids, add_bos_default=False if arch == "smollm3" else None)
    return cfg, weights, tok


def _field_getter(r: Any, path: Path) -> Any:
    """field(name, kind, default): a GGUF field's value as kind (list: any list); a missing field is the
    default, or a ValueError naming the file without one."""
    def field(name: str, kind: type = int, default: Any = ...) -> Any:
        f = r.fields.get(name)
        if f is None:
            if default is ...:
                raise ValueError(f"{path}: GGUF field {name!r} is missing")
            return default
        try:
            value = f.contents()
        except Exception as e:
            raise ValueError(f"{path}: GGUF field {name!r} is unreadable ({e})") from e
        if kind is list:
            if not isinstance(value, list):
                raise ValueError(f"{path}: GGUF field {name!r} should be a list")
            return value
        if kind is bool and not isinstance(value, bool):
            raise ValueError(f"{path}: GGUF field {name!r} = {value!r} is not a bool")
        try:
            return kind(value)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{path}: GGUF field {name!r} = {value!r} is not a {kind.__name__}") from e

    return field


def _tokenizer(r: Any, path: Path, bos_id: Any, eos_ids: Any, add_bos_default: Optional[bool] = None) -> Tokenizer:
    """The tokenizer the file's ``tokenizer.*`` fields describe; ``add_bos_default``: whether BOS goes first when
    the file does not say (None: as its kind and pre-tokenizer have it)."""
    field = _field_getter(r, path)
    kind = field("tokenizer.ggml.model", str)
    return Tokenizer.from_gguf(
        str(path), kind, field("tokenizer.ggml.tokens", list), field("tokenizer.ggml.token_type", list, None),
        bos_id, eos_ids, field("tokenizer.chat_template", str, None), pre=field("tokenizer.ggml.pre", str, None),
        merges=field("tokenizer.ggml.merges", list, None),
        scores=field("tokenizer.ggml.scores", list, None) if kind == "llama" else None,
        unk_id=field("tokenizer.ggml.unknown_token_id", int, None),
        add_bos=field("tokenizer.ggml.add_bos_token", bool, add_bos_default),
        add_space_prefix=field("tokenizer.ggml.add_space_prefix", bool, None))


