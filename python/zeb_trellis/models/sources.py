"""Where a model comes from: a GGUF file, a Hugging Face-style folder, or a quantised model folder; and
saving a quantised decoder so that it loads without quantising again.

A saved model is a folder in the layout of ``zeb_trellis.formats.folder``
(which transformers loads too).
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Optional, Union

import torch
from torch import Tensor, nn

from ..formats.folder import WEIGHTS_NAME, is_folder, quantization_config, read_folder, write_folder
from ..formats.trellis_file import saved_layers
from ..modules import TrellisLinear, TrellisMoE, TrellisMoEGroups
from .decoder import ATTENTION_PROJECTIONS, PROJECTIONS, Decoder, DecoderConfig, Stage, in_layers, kept_or_float
from .moe_block import EXPERT_KINDS
from .gguf_file import read_gguf
from .hf_folder import config_from_hf, hf_module_name, hf_tensor_name, one_tied_matrix, read_hf_folder, read_json
from .tokenizer import Tokenizer


HUB_FILES = ("*.json", "*.jinja", "*.safetensors")
"""What a hub model's folder needs here: config, tokenizer, chat template (``chat_template.jinja``, where newer
models keep it) and weights (not the other formats many repositories also carry, which can be several times the
model's size)."""


def is_hub_id(name: str) -> bool:
    """Whether ``name`` reads as a Hugging Face hub id (``owner/name``) rather than a path."""
    return name.count("/") == 1 and not name.startswith((".", "/")) and all(name.split("/"))


def hub_folder(model_id: str, revision: Optional[str] = None) -> Path:
    """The folder of a Hugging Face hub model: from the local Hugging Face cache, downloaded into it first when
    it is not there (``HF_HUB_OFFLINE=1``: the cache only).  ``ValueError`` with the reason otherwise."""
    try:  # deferred: huggingface_hub is needed only for hub ids
        from huggingface_hub import snapshot_download
    except ImportError:
        raise ValueError(f"{model_id}: no such file or folder (reading hub models needs huggingface_hub)") from None
    try:
        return Path(snapshot_download(model_id, revision=revision, allow_patterns=list(HUB_FILES)))
    except (OSError, ValueError) as e:  # the hub's errors: not found, gated, offline, unreachable
        raise ValueError(f"{model_id}: no such file or folder, and no hub model of that id in the local Hugging "
                         f"Face cache or on the hub ({type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})"
                         ) from None


@dataclass
class ModelParts:
    """A model as read: its config, float weights, ready (quantised) projections and tokenizer; ``held``: the
    only decoder layers read, when read for one stage of a model split by layers (None: all)."""

    cfg: DecoderConfig
    weights: Dict[str, Tensor]
    tokenizer: Tokenizer
    modules: Dict[str, nn.Module] = field(default_factory=dict)
    source: str = ""
    held: Optional[range] = None

    def decoder(self, n_layers: Optional[int] = None, head: str = "float") -> Decoder:
        return Decoder(self.cfg, self.weights, n_layers, self.modules, head=head, held=self.held)


def load_model(path: Union[str, Path], stage: Optional[Stage] = None, mapped: bool = False) -> ModelParts:
    """A GGUF file, a Hugging Face-style folder or a quantised model folder; with ``stage``, only the decoder
    layers it gives (and the embedding, final norm and head), so that a process of a model split by layers
    holds its own share of the memory.  ``mapped``: the weights stay in their files' dtype and in the
    mapped files (``read_hf_folder``, ``read_gguf``: a GGUF file's quantised tensors are dequantised either
    way), for a model that is to be quantised a layer at a time."""
    path = Path(path)
    if path.is_dir():
        if is_folder(path):
            return read_saved(path, stage)
        cfg, weights, tok = read_hf_folder(path, stage, mapped)
        return ModelParts(cfg, weights, tok, source=str(path), held=None if stage is None else stage(cfg.n_layers))
    if path.is_file():
        with open(path, "rb") as f:
            magic = f.read(4)
        if magic != b"GGUF":
            raise ValueError(f"{path}: neither a GGUF file nor a model folder")
        cfg, weights, tok = read_gguf(path, stage, mapped)
        return ModelParts(cfg, weights, tok, source=str(path), held=None if stage is None else stage(cfg.n_layers))
    raise ValueError(f"{path}: no such file or folder")


HF_CLASSES = {"llama": "LlamaForCausalLM", "smollm3": "SmolLM3ForCausalLM", "qwen2": "Qwen2ForCausalLM",
              "granitemoe": "GraniteMoeForCausalLM"}
"""The transformers class of each architecture this package reads (its model_type is the architecture's name)."""


def hf_config(cfg: DecoderConfig, n_layers: Optional[int] = None) -> Dict[str, object]:
    """The Hugging Face config.json fields of a decoder config (of its first ``n_layers`` layers when given: a
    decoder built with fewer)."""
    arch = cfg.arch if cfg.arch in HF_CLASSES else "llama"
    n = cfg.n_layers if n_layers is None else n_layers
    out: Dict[str, object] = {
        "architectures": [HF_CLASSES[arch]], "model_type": arch,
        "vocab_size": cfg.vocab_size, "hidden_size": cfg.dim, "num_hidden_layers": n,
        "num_attention_heads": cfg.n_heads, "num_key_value_heads": cfg.n_kv_heads, "head_dim": cfg.head_dim,
        "intermediate_size": cfg.ffn_dim, "rms_norm_eps": cfg.norm_eps, "rope_theta": cfg.rope_base,
        "max_position_embeddings": cfg.context, "tie_word_embeddings": cfg.tie_embeddings,
        "attention_bias": cfg.attention_bias, "bos_token_id": cfg.bos_id, "eos_token_id": list(cfg.eos_ids),
    }
    if arch == "smollm3":
        # no padding id: transformers' default for the class (128004) is outside a smaller vocabulary, and the
        # decoder pads nothing
        out.update(no_rope_layers=[int(cfg.rotary(i)) for i in range(n)], use_sliding_window=False, mlp_bias=False,
                   pad_token_id=None)
    elif arch == "granitemoe":
        out.update(num_local_experts=cfg.n_experts, num_experts_per_tok=cfg.n_experts_used, hidden_act="silu",
                   embedding_multiplier=cfg.embedding_scale, residual_multiplier=cfg.residual_scale,
                   logits_scaling=cfg.logit_scale,
                   attention_multiplier=cfg.head_dim ** -0.5 if cfg.attention_scale is None else cfg.attention_scale)
    if arch != "granitemoe" and (cfg.n_experts or cfg.scaled):
        raise ValueError(f"a {HF_CLASSES[arch]} config cannot hold experts or GraniteMoE's multipliers")
    if arch != "smollm3" and cfg.rope_layers is not None and not all(cfg.rope_layers[:n]):
        raise ValueError(f"a {HF_CLASSES[arch]} config cannot say that some layers have no rotary embeddings")
    return out


def write_tokenizer(tokenizer: Tokenizer):
    """A function writing ``tokenizer``'s files into a folder (``tokenizer.json`` and ``tokenizer_config.json``,
    which transformers' ``AutoTokenizer`` reads as well)."""
    def write(folder: Path) -> None:
        tokenizer._tk.save(str(folder / "tokenizer.json"))
        side = {"tokenizer_class": "PreTrainedTokenizerFast",
                "bos_token": None if tokenizer.bos_id is None else tokenizer.decode([tokenizer.bos_id]),
                "eos_token": None if tokenizer.eos_id is None else tokenizer.decode([tokenizer.eos_id]),
                "chat_template": tokenizer.chat_template}
        (folder / "tokenizer_config.json").write_text(json.dumps(side, indent=1))
    return write


def save_model(folder: Union[str, Path], decoder: Decoder, tokenizer: Tokenizer,
               qconfig: Optional[Dict[str, object]] = None) -> Path:
    """Writes a decoder whose projections are ``TrellisLinear`` layers (some may be dense) into a folder that
    this package and transformers (``LlamaForCausalLM``/``SmolLM3ForCausalLM``/``Qwen2ForCausalLM``) both load;
    quantised experts are packed (``Decoder.pack_experts``) and saved as ``TrellisMoE`` blocks, which this
    package alone reads.  ``qconfig``: the
    quantization_config (``formats.folder.quantization_config``; by default one naming the layers' bits)."""
    cfg = decoder.cfg
    layers: Dict[str, nn.Module] = {}
    dense: Dict[str, str] = {}
    tensors: Dict[str, Tensor] = {"model.embed_tokens.weight": decoder.embed.detach(),
                                  "model.norm.weight": decoder.norm.weight.detach()}
    if not cfg.tie_embeddings:
        tensors["lm_head.weight"] = decoder.head_weight.detach()
    decoder.pack_experts()   # quantised experts are saved as the fused block's tensors
    for i, block in enumerate(decoder.layers):
        for norm in ("attn_norm", "ffn_norm"):
            tensors[hf_module_name(f"layers.{i}.{norm}") + ".weight"] = getattr(block, norm).weight.detach()
        if block.moe is not None:
            tensors[hf_module_name(f"layers.{i}.router") + ".weight"] = block.moe.router.weight.detach()
            experts = block.moe.experts
            if isinstance(experts, (TrellisMoE, TrellisMoEGroups)):
                layers[hf_module_name(f"layers.{i}.experts")] = experts
            else:
                for kind in EXPERT_KINDS:
                    name = hf_module_name(f"layers.{i}.experts.{kind}")
                    tensors[name + ".weight"] = torch.stack([m.weight.detach() for m in getattr(experts, kind)])
                    dense[name] = "left dense"
        for p in ATTENTION_PROJECTIONS if block.moe is not None else PROJECTIONS:
            mod = getattr(block, p)
            name = hf_module_name(f"layers.{i}.{p}")
            if isinstance(mod, TrellisLinear):
                layers[name] = mod
            else:
                tensors[name + ".weight"] = mod.weight.detach()
                dense[name] = "left dense"
            if getattr(mod, "bias", None) is not None:
                tensors[name + ".bias"] = mod.bias.detach()
    saved = saved_layers(layers)   # a layer's experts at several widths: one fused block a width pair
    if qconfig is None:
        qconfig = quantization_config({n: m.bits for n, m in saved.items()}, dense=dense,
                                      residual_bits={n: m.residual_bits for n, m in saved.items()})
    else:   # the pipeline names the decoder's projections by this package's names, each expert's of its own
        def hf_name(n: str) -> str:
            return n if n.startswith("model.") else hf_module_name(n)
        qconfig = dict(qconfig, layers={hf_name(n): f for n, f in qconfig["layers"].items() if ".experts." not in n},
                       modules_to_not_convert=sorted(hf_name(n) for n in qconfig.get("modules_to_not_convert", [])
                                                     if ".experts." not in n))
    # the fused blocks of experts, as saved
    qconfig["layers"].update({n: {"bits": m.bits, "residual_bits": None, "w2_bits": m.w2_bits}
                              for n, m in saved.items() if isinstance(m, TrellisMoE)})
    cfg_json = hf_config(cfg, len(decoder.layers))
    return write_folder(folder, cfg_json, qconfig, layers, tensors, write_tokenizer(tokenizer))


def _parts(folder: Path, raw: Dict[str, object], layers: Dict[str, nn.Module], tensors: Dict[str, Tensor],
           where: str, stage: Optional[Stage] = None) -> ModelParts:
    """The model parts of a folder's config, quantised layers and other tensors (this package's names), of
    the layers ``stage`` gives when it is given."""
    cfg = config_from_hf(raw, str(folder / "config.json"))
    one_tied_matrix(cfg, tensors)
    modules: Dict[str, nn.Module] = {}
    for name, layer in layers.items():
        bias = tensors.pop(f"{name}.bias", None)
        if bias is not None:
            if tuple(bias.shape) != (layer.out_features,) or not bias.is_floating_point():
                raise ValueError(f"{where}: {name}.bias is {bias.dtype} {tuple(bias.shape)}, expected a float "
                                 f"({layer.out_features},)")
            layer.bias = bias.float().contiguous()
        modules[name] = layer
    tok = Tokenizer.from_file(folder / "tokenizer.json", raw)
    if not cfg.eos_ids and tok.eos_ids:
        cfg.eos_ids = list(tok.eos_ids)
    if cfg.bos_id is None:
        cfg.bos_id = tok.bos_id
    # 16-bit tensors (the embeddings of a model quantised from a 16-bit source) stay 16-bit
    parts = ModelParts(cfg, {k: kept_or_float(v) for k, v in tensors.items()}, tok,
                       modules, str(folder),
                       None if stage is None else stage(cfg.n_layers))
    parts.decoder()  # checks every tensor and layer against the config before anyone runs it
    return parts


def read_saved(folder: Union[str, Path], stage: Optional[Stage] = None) -> ModelParts:
    """A quantised model folder (``formats.folder``): its layers as they were saved, no quantising; with
    ``stage``, only the decoder layers it gives."""
    folder = Path(folder)
    where = str(folder / WEIGHTS_NAME)
    keep = None
    if stage is not None:
        held = stage(config_from_hf(read_json(folder / "config.json"), str(folder / "config.json")).n_layers)
        keep = lambda name: in_layers(name, held)   # noqa: E731
    raw, _, hf_layers, hf_tensors = read_folder(folder, keep)
    layers: Dict[str, nn.Module] = {}
    for name, layer in hf_layers.items():
        ours = hf_tensor_name(name + ".weight")
        if not ours or ours in ("embed", "norm", "head"):
            raise ValueError(f"{where}: quantised layer {name!r} is not a projection of a Llama-family decoder")
        layers[ours] = layer
    tensors: Dict[str, Tensor] = {}
    for name, t in hf_tensors.items():
        ours = hf_tensor_name(name)
        if not ours:
            raise ValueError(f"{where}: tensor {name!r} is not one of a Llama-family decoder")
        tensors[ours] = t
    return _parts(folder, raw, layers, tensors, where, stage)
