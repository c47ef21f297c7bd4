"""Reading a Hugging Face-style model folder: ``config.json``, ``*.safetensors``, ``tokenizer.json``.

Llama (and SmolLM, its family), SmolLM3, Qwen2 and GraniteMoE decoders are read;
anything else is refused naming the architecture.  The folder is untrusted: the config's
numbers are checked, every tensor's name and shape is compared with what the
config implies before the model is built, and a truncated or corrupt file is
a ``ValueError`` naming it.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from safetensors import SafetensorError, safe_open
from torch import Tensor

from ..formats.mapped import map_tensors
from .decoder import DecoderConfig, Stage, check_weights, config_of, in_layers
from .memory import out_of_memory
from .tokenizer import Tokenizer

ARCHITECTURES = {"LlamaForCausalLM": "llama", "SmolLM3ForCausalLM": "smollm3", "Qwen2ForCausalLM": "qwen2",
                 "GraniteMoeForCausalLM": "granitemoe"}

# What transformers' config classes assume for a field that config.json leaves out, where that differs from
# Llama's (the defaults below otherwise).
_DEFAULTS = {"smollm3": {"num_key_value_heads": 4, "rope_theta": 2000000.0, "max_position_embeddings": 32768,
                         "tie_word_embeddings": True},
             "granitemoe": {"num_local_experts": 8, "num_experts_per_tok": 2, "embedding_multiplier": 1.0,
                            "attention_multiplier": 1.0, "residual_multiplier": 1.0, "logits_scaling": 1.0}}
GRANITE_SCALES = {"embedding_scale": "embedding_multiplier", "attention_scale": "attention_multiplier",
                  "residual_scale": "residual_multiplier", "logit_scale": "logits_scaling"}
"""The decoder config's multipliers and GraniteMoE's names of them."""
MAX_LAYERS_BY_INTERVAL = 1 << 16
"""The most layers a config may have whose rotary layers are given by an interval alone: the flags are built
before any weight is read, and a corrupt count must not make them take all memory."""

_LAYER_NAMES = {"self_attn.q_proj": "q_proj", "self_attn.k_proj": "k_proj", "self_attn.v_proj": "v_proj",
                "self_attn.o_proj": "o_proj", "mlp.gate_proj": "gate_proj", "mlp.up_proj": "up_proj",
                "mlp.down_proj": "down_proj", "input_layernorm": "attn_norm", "post_attention_layernorm": "ffn_norm",
                "block_sparse_moe.router.layer": "router", "block_sparse_moe.input_linear": "experts.w13",
                "block_sparse_moe.output_linear": "experts.w2", "block_sparse_moe.experts": "experts"}
# transformers' own names of GraniteMoE's tensors in memory (files keep the names above)
_MOE_PARAMETERS = {"block_sparse_moe.router.weight": "router", "block_sparse_moe.experts.gate_up_proj": "experts.w13",
                   "block_sparse_moe.experts.down_proj": "experts.w2"}


def read_json(path: Path) -> Dict[str, Any]:
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"{path}: not a readable JSON file ({e})") from e
    if not isinstance(value, dict):
        raise ValueError(f"{path}: expected a JSON object")
    return value


def config_from_hf(config: Dict[str, Any], where: str = "config.json") -> DecoderConfig:
    """The decoder config of a Hugging Face ``config.json`` (Llama, SmolLM3 or Qwen2)."""
    archs = config.get("architectures") or []
    arch = next((ARCHITECTURES[a] for a in archs if isinstance(a, str) and a in ARCHITECTURES), None) \
        if isinstance(archs, list) else None
    if arch is None:
        raise ValueError(f"{where}: unsupported architecture {archs!r} (supported: {', '.join(ARCHITECTURES)})")
    scaling = config.get("rope_scaling")
    if scaling and (not isinstance(scaling, dict) or
                    (scaling.get("rope_type") or scaling.get("type")) not in (None, "default")):
        raise ValueError(f"{where}: rope_scaling {scaling!r} is not supported")
    rope = config.get("rope_parameters")
    if rope is not None:
        # transformers 5 writes rope_theta and rope_scaling here, and only here
        if not isinstance(rope, dict) or any(isinstance(v, dict) for v in rope.values()) or \
                rope.get("rope_type") not in (None, "default"):
            raise ValueError(f"{where}: rope_parameters {rope!r} is not supported")
        if "rope_theta" in rope:
            config = {**config, "rope_theta": rope["rope_theta"]}
    config = {**_DEFAULTS.get(arch, {}), **{k: v for k, v in config.items() if v is not None}}
    if config.get("mlp_bias"):
        raise ValueError(f"{where}: mlp_bias (biases on the MLP's projections) is not supported")
    if arch == "granitemoe" and config.get("hidden_act", "silu") != "silu":
        raise ValueError(f"{where}: hidden_act {config.get('hidden_act')!r}: the experts are SiLU-gated only")

    def number(key: str, kind: type = int, default: Any = ...) -> Any:
        value = config.get(key)
        if value is None:       # absent or null: the default, if the field has one
            if default is ...:
                raise ValueError(f"{where}: {key!r} is missing")
            return default
        if isinstance(value, bool) or not isinstance(value, (int, float)) or \
                (kind is int and isinstance(value, float) and not value.is_integer()):
            raise ValueError(f"{where}: {key!r} = {value!r} is not a{'n integer' if kind is int else ' number'}")
        return kind(value)

    eos = config.get("eos_token_id")
    eos_ids = eos if isinstance(eos, list) else [] if eos is None else [eos]
    if not all(isinstance(i, int) and not isinstance(i, bool) for i in eos_ids):
        raise ValueError(f"{where}: 'eos_token_id' = {eos!r} is not a token id or a list of them")
    heads = number("num_attention_heads")
    n_layers = number("num_hidden_layers")
    moe = {}
    if arch == "granitemoe":
        moe = {"n_experts": number("num_local_experts"), "n_experts_used": number("num_experts_per_tok"),
               **{ours: number(theirs, float) for ours, theirs in GRANITE_SCALES.items()}}
    return config_of(
        where, vocab_size=number("vocab_size"), dim=number("hidden_size"), n_layers=n_layers,
        n_heads=heads, n_kv_heads=number("num_key_value_heads", int, heads),
        ffn_dim=number("intermediate_size"), norm_eps=number("rms_norm_eps", float, 1e-6),
        rope_base=number("rope_theta", float, 10000.0), context=number("max_position_embeddings", int, 2048),
        head_dim=number("head_dim", int, 0) or 0,
        attention_bias=True if arch == "qwen2" else bool(config.get("attention_bias", False)),
        tie_embeddings=bool(config.get("tie_word_embeddings", False)), arch=arch,
        bos_id=number("bos_token_id", int, None), eos_ids=eos_ids,
        rope_layers=_rope_layers(config, n_layers, where) if arch == "smollm3" else None, **moe)


def _rope_layers(config: Dict[str, Any], n_layers: int, where: str) -> List[int]:
    """SmolLM3's rotary flags, as transformers reads them: ``no_rope_layers`` (1: the layer rotates, 0: it
    does not; at least one entry per layer, the first ``n_layers`` used), or without it every
    ``no_rope_layer_interval``-th layer (default 4) left unrotated.  Its sliding-window attention (on
    unrotated layers, when asked for) is refused."""
    if config.get("use_sliding_window") and config.get("sliding_window") is not None:
        raise ValueError(f"{where}: sliding-window attention (use_sliding_window) is not supported")
    flags = config.get("no_rope_layers")
    if flags is None:
        interval = config.get("no_rope_layer_interval", 4)
        if isinstance(interval, bool) or not isinstance(interval, int) or interval <= 0:
            raise ValueError(f"{where}: 'no_rope_layer_interval' = {interval!r} is not a positive integer")
        if n_layers > MAX_LAYERS_BY_INTERVAL:
            raise ValueError(f"{where}: {n_layers} layers without a 'no_rope_layers' list (at most "
                             f"{MAX_LAYERS_BY_INTERVAL})")
        return [int((i + 1) % interval != 0) for i in range(n_layers)]
    if not isinstance(flags, list) or len(flags) < n_layers:
        raise ValueError(f"{where}: 'no_rope_layers' must be a list of at least one flag per layer ({n_layers}), "
                         f"got {len(flags) if isinstance(flags, list) else type(flags).__name__}")
    bad = next((f for f in flags[:n_layers] if f not in (0, 1) or not isinstance(f, int)), None)
    if bad is not None:
        raise ValueError(f"{where}: 'no_rope_layers' holds {bad!r}, not 0 (no rotary embedding) or 1")
    return [int(f) for f in flags[:n_layers]]


def hf_tensor_name(name: str) -> str:
    """This package's name of a Hugging Face tensor name, or '' for a tensor the decoder does not use."""
    if name == "model.embed_tokens.weight":
        return "embed"
    if name == "model.norm.weight":
        return "norm"
    if name == "lm_head.weight":
        return "head"
    parts = name.split(".")
    if len(parts) >= 5 and parts[0] == "model" and parts[1] == "layers" and parts[2].isdigit():
        moe = _MOE_PARAMETERS.get(".".join(parts[3:]))
        if moe is not None:
            return f"layers.{int(parts[2])}.{moe}"
        inner = ".".join(parts[3:-1])
        ours = _LAYER_NAMES.get(inner)
        if ours is not None and parts[-1] in ("weight", "bias"):
            return f"layers.{int(parts[2])}.{ours}" + (".bias" if parts[-1] == "bias" else "")
    return ""


def one_tied_matrix(cfg: DecoderConfig, weights: Dict[str, Tensor]) -> None:
    """A model whose head is its input embeddings keeps the one matrix as "embed": transformers saves it
    under either name (under the head's, for some families)."""
    if cfg.tie_embeddings:
        head = weights.pop("head", None)
        if head is not None and "embed" not in weights:
            weights["embed"] = head


def hf_module_name(name: str) -> str:
    """The Hugging Face name of one of this package's tensor or module names (the inverse of
    ``hf_tensor_name`` without the ".weight"): ``layers.3.q_proj`` -> ``model.layers.3.self_attn.q_proj``."""
    fixed = {"embed": "model.embed_tokens", "norm": "model.norm", "head": "lm_head"}
    if name in fixed:
        return fixed[name]
    parts = name.split(".", 2)
    ours = {v: k for k, v in _LAYER_NAMES.items()}
    if len(parts) == 3 and parts[0] == "layers" and parts[2] in ours:
        return f"model.layers.{parts[1]}.{ours[parts[2]]}"
    raise ValueError(f"no Hugging Face name for {name!r}")


def read_safetensors(paths: Any, keep: Optional[Callable[[str], bool]] = None, mapped: bool = False
                     ) -> Dict[str, Tensor]:
    """Every tensor of the files (those whose names ``keep`` keeps), by its name in the files, as float32
    (safetensors checks each file's header against its size); ``mapped``: in their stored dtype, the large
    ones read-only views of the files (``formats.mapped``)."""
    out: Dict[str, Tensor] = {}
    for p in paths:
        if mapped:
            out.update(map_tensors(p, keep))
            continue
        try:
            with safe_open(str(p), framework="pt") as f:
                for name in f.keys():
                    if keep is None or keep(name):
                        out[name] = f.get_tensor(name).float()
        except (SafetensorError, OSError, RuntimeError, ValueError) as e:
            if out_of_memory(e):
                # the file may be sound: the process has no room to map it or for its float32 copy
                raise MemoryError(f"{p}: {e}") from e
            raise ValueError(f"{p}: not a readable safetensors file ({e})") from e
    return out


def read_hf_folder(folder: Union[str, Path], stage: Optional[Stage] = None, mapped: bool = False
                   ) -> Tuple[DecoderConfig, Dict[str, Tensor], Tokenizer]:
    """Config, float32 weights (the names of ``decoder``) and tokenizer of a Hugging Face-style folder.

    ``stage(n_layers)``: the only decoder layers to read (a process's stage of a model split by layers);
    the embedding, the final norm and the head are read either way.  ``mapped``: the weights in the files'
    own dtype, mapped rather than read (``read_safetensors``), so that the model takes no private memory
    until a layer is converted for use."""
    folder = Path(folder)
    raw = read_json(folder / "config.json")
    cfg = config_from_hf(raw, str(folder / "config.json"))
    layers = None if stage is None else stage(cfg.n_layers)
    files = sorted(folder.glob("*.safetensors"))
    if not files:
        raise ValueError(f"{folder}: no *.safetensors file")
    weights: Dict[str, Tensor] = {}
    for name, t in read_safetensors(files, lambda n: in_layers(n, layers), mapped).items():
        ours = hf_tensor_name(name)
        if ours and (not ours.endswith(".bias") or cfg.attention_bias):
            weights[ours] = t
    one_tied_matrix(cfg, weights)
    check_weights(cfg, weights, str(folder), held=layers)
    tok_file = folder / "tokenizer.json"
    if not tok_file.is_file():
        raise ValueError(f"{folder}: tokenizer.json is missing")
    tok = Tokenizer.from_file(tok_file, raw)
    if not cfg.eos_ids and tok.eos_ids:
        cfg.eos_ids = list(tok.eos_ids)
    if cfg.bos_id is None:
        cfg.bos_id = tok.bos_id
    return cfg, weights, tok
