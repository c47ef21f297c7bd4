"""Reading a Llama-family GGUF file: its config, its weights dequantised to float32, its tokenizer."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, Tuple

import torch
from torch import Tensor

from .llama import Config
from .tokenizer import Tokenizer

_GGUF_PROJ = {"q_proj": "attn_q", "k_proj": "attn_k", "v_proj": "attn_v", "o_proj": "attn_output",
              "gate_proj": "ffn_gate", "up_proj": "ffn_up", "down_proj": "ffn_down"}


def load_gguf(path: Path) -> Tuple[Config, Dict[str, Tensor], Tokenizer]:
    """Config, float32 weights (``token_embd``, ``output_norm``, ``layers.{i}.{...}``) and tokenizer of a GGUF file."""
    import gguf
    import numpy as np

    r = gguf.GGUFReader(str(path))

    def field(name):
        return r.fields[name].contents()

    arch = field("general.architecture")
    if arch != "llama":
        raise ValueError(f"{path}: expected a llama GGUF file, got {arch!r}")
    cfg = Config(
        vocab_size=len(r.fields["tokenizer.ggml.tokens"].data), dim=int(field("llama.embedding_length")),
        n_layers=int(field("llama.block_count")), n_heads=int(field("llama.attention.head_count")),
        n_kv_heads=int(field("llama.attention.head_count_kv")), ffn_dim=int(field("llama.feed_forward_length")),
        norm_eps=float(field("llama.attention.layer_norm_rms_epsilon")),
        rope_base=float(field("llama.rope.freq_base")), context=int(field("llama.context_length")))
    names = {"token_embd.weight": "token_embd", "output_norm.weight": "output_norm"}
    for i in range(cfg.n_layers):
        names[f"blk.{i}.attn_norm.weight"] = f"layers.{i}.attn_norm"
        names[f"blk.{i}.ffn_norm.weight"] = f"layers.{i}.ffn_norm"
        for p, g in _GGUF_PROJ.items():
            names[f"blk.{i}.{g}.weight"] = f"layers.{i}.{p}"
    weights: Dict[str, Tensor] = {}
    for t in r.tensors:
        if t.name not in names:
            continue
        arr = gguf.quants.dequantize(t.data, t.tensor_type)
        arr = np.asarray(arr, dtype=np.float32).reshape([int(d) for d in reversed(t.shape)])
        weights[names[t.name]] = torch.from_numpy(arr.copy())
    missing = sorted(set(names.values()) - set(weights))
    if missing:
        raise ValueError(f"{path}: tensors missing: {missing[:5]}")
    tok = Tokenizer(field("tokenizer.ggml.tokens"), field("tokenizer.ggml.merges"),
                    field("tokenizer.ggml.token_type"), int(field("tokenizer.ggml.bos_token_id")),
                    int(field("tokenizer.ggml.eos_token_id")))
    return cfg, weights, tok
