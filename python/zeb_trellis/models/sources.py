"""Where a model comes from: a GGUF file, a Hugging Face-style folder, or a quantised model this
package saved; and saving a quantised decoder so that it loads without quantising again.

A saved model is a folder: ``config.json`` (Hugging Face fields), the
tokenizer (``tokenizer.json``, ``tokenizer_config.json``) and
``zeb_trellis.safetensors`` (the quantised projections and every other tensor,
``model_io``'s format).
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Optional, Union

from torch import Tensor, nn

from .decoder import PROJECTIONS, Decoder, DecoderConfig
from .hf_folder import config_from_hf, read_hf_folder, read_json
from .tokenizer import Tokenizer

SAVED_FILE = "zeb_trellis.safetensors"


@dataclass
class ModelParts:
    """A model as read: its config, float weights, ready (quantised) projections and tokenizer."""

    cfg: DecoderConfig
    weights: Dict[str, Tensor]
    tokenizer: Tokenizer
    modules: Dict[str, nn.Module] = field(default_factory=dict)
    source: str = ""

    def decoder(self, n_layers: Optional[int] = None, head: str = "float") -> Decoder:
        return Decoder(self.cfg, self.weights, n_layers, self.modules, head=head)


def load_model(path: Union[str, Path]) -> ModelParts:
    """A GGUF file, a Hugging Face-style folder or a folder saved by ``save_model``."""
    path = Path(path)
    if path.is_dir():
        if (path / SAVED_FILE).is_file():
            return read_saved(path)
        cfg, weights, tok = read_hf_folder(path)
        return ModelParts(cfg, weights, tok, source=str(path))
    if path.is_file():
        with open(path, "rb") as f:
            magic = f.read(4)
        if magic != b"GGUF":
            raise ValueError(f"{path}: neither a GGUF file nor a model folder")
        from .gguf_file import read_gguf

        cfg, weights, tok = read_gguf(path)
        return ModelParts(cfg, weights, tok, source=str(path))
    raise ValueError(f"{path}: no such file or folder")


def hf_config(cfg: DecoderConfig) -> Dict[str, object]:
    """The Hugging Face config.json fields of a decoder config."""
    return {
        "architectures": ["Qwen2ForCausalLM" if cfg.arch == "qwen2" else "LlamaForCausalLM"],
        "vocab_size": cfg.vocab_size, "hidden_size": cfg.dim, "num_hidden_layers": cfg.n_layers,
        "num_attention_heads": cfg.n_heads, "num_key_value_heads": cfg.n_kv_heads, "head_dim": cfg.head_dim,
        "intermediate_size": cfg.ffn_dim, "rms_norm_eps": cfg.norm_eps, "rope_theta": cfg.rope_base,
        "max_position_embeddings": cfg.context, "tie_word_embeddings": cfg.tie_embeddings,
        "attention_bias": cfg.attention_bias, "bos_token_id": cfg.bos_id, "eos_token_id": list(cfg.eos_ids),
    }


def save_model(folder: Union[str, Path], decoder: Decoder, tokenizer: Tokenizer,
               metadata: Optional[Dict[str, object]] = None) -> Path:
    """Writes a decoder whose projections are ``TrellisLinear`` layers (and any dense ones) into folder."""
    from ..model_io import save_quantized
    from ..modules import TrellisLinear

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cfg = decoder.cfg
    layers: Dict[str, nn.Module] = {}
    tensors: Dict[str, Tensor] = {"embed": decoder.embed.detach(), "norm": decoder.norm.weight.detach()}
    if not cfg.tie_embeddings:
        tensors["head"] = decoder.head_weight.detach()
    for i, block in enumerate(decoder.layers):
        tensors[f"layers.{i}.attn_norm"] = block.attn_norm.weight.detach()
        tensors[f"layers.{i}.ffn_norm"] = block.ffn_norm.weight.detach()
        for p in PROJECTIONS:
            mod = getattr(block, p)
            name = f"layers.{i}.{p}"
            if isinstance(mod, TrellisLinear):
                layers[name] = mod
            else:
                tensors[name] = mod.weight.detach()
            if getattr(mod, "bias", None) is not None:
                tensors[f"{name}.bias"] = mod.bias.detach()
    cfg_json = hf_config(cfg)
    cfg_json["num_hidden_layers"] = len(decoder.layers)
    (folder / "config.json").write_text(json.dumps(cfg_json, indent=1))
    tokenizer._tk.save(str(folder / "tokenizer.json"))
    side = {"bos_token": None if tokenizer.bos_id is None else tokenizer.decode([tokenizer.bos_id]),
            "eos_token": None if tokenizer.eos_id is None else tokenizer.decode([tokenizer.eos_id]),
            "chat_template": tokenizer.chat_template}
    (folder / "tokenizer_config.json").write_text(json.dumps(side, indent=1))
    save_quantized(folder / SAVED_FILE, layers, tensors, metadata={"decoder": cfg_json, **(metadata or {})})
    return folder


def read_saved(folder: Union[str, Path]) -> ModelParts:
    """A folder written by ``save_model``: quantised layers as they were saved, no quantising."""
    from ..model_io import load_quantized

    folder = Path(folder)
    layers, tensors, user = load_quantized(folder / SAVED_FILE)
    if user.get("zeb_trellis_hf"):
        raise ValueError(f"{folder}: a transformers model saved by zeb_trellis.hf.save_quantized; load it with "
                         f"zeb_trellis.hf.load_quantized")
    raw = read_json(folder / "config.json")
    cfg = config_from_hf(raw, str(folder / "config.json"))
    modules: Dict[str, nn.Module] = {}
    for name, layer in layers.items():
        bias = tensors.pop(f"{name}.bias", None)
        if bias is not None:
            if tuple(bias.shape) != (layer.out_features,):
                raise ValueError(f"{folder / SAVED_FILE}: {name}.bias has shape {tuple(bias.shape)}, "
                                 f"expected ({layer.out_features},)")
            layer.bias = bias.float().contiguous()
        modules[name] = layer
    tok = Tokenizer.from_file(folder / "tokenizer.json", raw)
    if not cfg.eos_ids and tok.eos_ids:
        cfg.eos_ids = list(tok.eos_ids)
    parts = ModelParts(cfg, {k: v.float() for k, v in tensors.items()}, tok, modules, str(folder))
    parts.decoder()  # checks every tensor and layer against the config before anyone runs it
    return parts
