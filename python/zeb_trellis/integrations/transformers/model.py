"""Trellis quantisation of any Hugging Face ``transformers`` model, in place.

    from transformers import AutoModelForCausalLM, AutoTokenizer
    import zeb_trellis
    from zeb_trellis.integrations import transformers as hf

    model = AutoModelForCausalLM.from_pretrained("some/model", dtype="float32")
    report = hf.quantize_model(model, bits=4, calibration=text, tokenizer=tok, mode="ldlq", finetune=100)
    hf.save_quantized(model, "out", tokenizer=tok)
    model = AutoModelForCausalLM.from_pretrained("out")   # no quantising; model.generate() works

``quantize_model`` runs the package's one pipeline (``zeb_trellis.pipeline``:
calibration, a bit budget, ldlq, fine-tuning) over the model's ``nn.Linear``
layers and replaces them by ``TrellisLinear`` ones, as bitsandbytes, HQQ or
optimum-quanto do with their formats; the rest of the model is untouched.
``save_quantized`` writes the folder that transformers' ``from_pretrained``
loads once ``zeb_trellis`` is imported (and ``zeb-trellis generate`` runs, for
the Llama family).  transformers is an optional dependency (``pip install
zeb-trellis[hf]``): this module imports it only where it builds a model from a
folder.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

import torch
from torch import Tensor, nn

from ...modules import TrellisLinear
from ...formats import folder as saved_folder
from ...formats.trellis_file import read_metadata
from ...pipeline.adapter import head_name, matches
from ...pipeline.run import OFFERED_MODES, Names, Settings, quantize
from . import hook as transformers_hook
from .adapter import transformers_adapter

NAMES = Names({"finetune_steps": "finetune"},
              calibration="calibration=... (text, with tokenizer=..., or token ids)")
"""The pipeline's settings by the names of ``quantize_model``'s keywords, for the messages that refuse them."""


@dataclass
class QuantizeReport:
    """What ``quantize_model`` did: the layers replaced (name -> bits) and those left dense, with why."""

    quantized: Dict[str, int] = field(default_factory=dict)
    skipped: Dict[str, str] = field(default_factory=dict)
    plain: List[str] = field(default_factory=list)    # ldlq asked, but calibration never reached them
    finetune: Any = None                              # fine-tuning's report (pipeline.finetune), if it ran
    bits_per_weight: float = 0.0
    blocks: Any = None                                # block fitting's report (pipeline.blockwise), if it ran

    def __str__(self) -> str:
        lines = [f"{len(self.quantized)} linear layers quantised ({self.bits_per_weight:.3f} bits per weight "
                 f"stored), {len(self.skipped)} left dense"]
        lines += [f"  {name}: {why}" for name, why in self.skipped.items()]
        if self.plain:
            lines.append(f"  without calibration (never called on it): {', '.join(self.plain)}")
        return "\n".join(lines)


def _token_ids(calibration: Union[str, Sequence[int], Tensor], tokenizer) -> List[int]:
    if isinstance(calibration, str):
        if tokenizer is None:
            raise ValueError("calibration text needs the model's tokenizer (tokenizer=...)")
        ids = tokenizer(calibration, return_tensors="pt")["input_ids"].reshape(-1)
    else:
        ids = torch.as_tensor(calibration, dtype=torch.long).reshape(-1)
    if ids.numel() == 0:
        raise ValueError("calibration holds no tokens")
    return ids.tolist()


def quantize_model(model: nn.Module, bits: Union[int, float] = Settings.bits, *,
                   calibration: Union[str, Sequence[int], Tensor, None] = None, tokenizer=None,
                   mode: str = Settings.mode, skip: Sequence[str] = (),
                   bits_per_layer: Optional[Mapping[str, int]] = None, seed: int = Settings.seed,
                   progress: bool = True, window: int = Settings.window, finetune: int = Settings.finetune_steps,
                   lr: float = Settings.lr, fit_blocks: bool = Settings.fit_blocks) -> QuantizeReport:
    """Replaces the model's ``nn.Linear`` layers by ``TrellisLinear`` ones, in place (biases kept).

    ``bits``: 2, 3 or 4 bits per weight, or a budget (a float such as 2.5) of stored bits per weight spent
    where measured sensitivity says it matters most (needs ``calibration``).  ``mode``: "plain" (the
    quantiser alone) or "ldlq" (error feedback through each layer's input second moment on
    ``calibration``: text, with ``tokenizer``, or token ids).  ``finetune``: steps fitting the layers'
    scale vectors, biases and the norms to the unquantised model's outputs on ``calibration`` afterwards.
    ``fit_blocks`` (mode ldlq): quantise the model's blocks in order, fitting each block's continuous values
    and the weights it has not yet quantised to the unquantised block's outputs on ``calibration``.
    ``skip``: names or glob patterns of layers to leave dense; ``bits_per_layer``: {pattern: bits} for
    layers that differ (the output head is quantised only when named here).  Layers whose shapes the
    kernels refuse stay dense; the report lists them.
    """
    if mode not in OFFERED_MODES:
        raise ValueError(f"mode must be one of {', '.join(OFFERED_MODES)}, got {mode!r}")
    settings = Settings(bits=bits, mode=mode, finetune_steps=finetune, lr=lr, seed=seed, window=window,
                        bits_per_layer=bits_per_layer, fit_blocks=fit_blocks)
    settings.check(calibration is not None, NAMES)
    head = head_name(model)
    adapter = transformers_adapter(model, skip, with_head=head is not None and matches(head, bits_per_layer or {}))
    ids = None if calibration is None else _token_ids(calibration, tokenizer)
    result = quantize(adapter, ids, settings, progress=progress)
    # what save_quantized writes into the folder's quantization_config
    model.zeb_trellis_config = saved_folder.quantization_config(
        result.bits, budget=bits if isinstance(bits, float) else None, mode=mode, finetune_steps=finetune,
        dense=result.skipped, fit_blocks=fit_blocks)
    return QuantizeReport(dict(result.bits), dict(result.skipped), list(result.plain), result.finetune,
                          result.bits_per_weight, result.blocks)


def save_quantized(model: nn.Module, folder: Union[str, Path], tokenizer=None) -> Path:
    """Writes the folder ``from_pretrained`` loads: config.json with the quantization_config, the
    tokenizer's files when given, and model.safetensors with the quantised layers and every other tensor."""
    layers = {n: m for n, m in model.named_modules() if isinstance(m, TrellisLinear)}
    if not layers:
        raise ValueError("the model has no quantised layer (run quantize_model first)")
    inside = tuple(f"{n}." for n in layers)
    tensors = {k: v for k, v in model.state_dict().items() if not k.startswith(inside)}
    for n, m in layers.items():
        if m.bias is not None:
            tensors[f"{n}.bias"] = m.bias
    # tied tensors share storage; keep one copy of each (transformers ties them again when loading)
    seen: Dict[int, str] = {}
    for k in sorted(tensors):
        ptr = tensors[k].untyped_storage().data_ptr()
        if ptr in seen and tensors[k].numel():
            del tensors[k]
        else:
            seen[ptr] = k
    qconfig = getattr(model, "zeb_trellis_config", None)
    if qconfig is None or sorted(qconfig.get("layers", {})) != sorted(layers):
        dense = {n: "left dense" for n, m in model.named_modules() if isinstance(m, nn.Linear)}
        qconfig = saved_folder.quantization_config({n: m.bits for n, m in layers.items()}, dense=dense,
                                             residual_bits={n: m.residual_bits for n, m in layers.items()})
    config = json.loads(model.config.to_json_string(use_diff=True))
    config.pop("quantization_config", None)
    config["architectures"] = [type(model).__name__]
    write = None if tokenizer is None else (lambda f: tokenizer.save_pretrained(f))
    return saved_folder.write_folder(folder, config, qconfig, layers, tensors, write)


def _layer_count(names: Iterable[str]) -> int:
    """One more than the largest number among the dotted names' parts (0 when there is none)."""
    numbers = [int(part) for n in names for part in n.split(".") if part.isdigit()]
    return max(numbers) + 1 if numbers else 0


def load_quantized(folder: Union[str, Path], model_class=None) -> nn.Module:
    """The model saved by ``save_quantized`` (or by ``zeb-trellis quantize``), with its quantised layers (no
    quantising): ``from_pretrained`` of ``model_class`` (default: the class config.json names).

    The folder is untrusted: the quantization_config and the weights file's header are checked, and a
    config asking for more layers than the file holds is refused, before transformers builds anything;
    every problem is a ``ValueError`` naming the folder."""
    folder = Path(folder)
    if not saved_folder.is_folder(folder):
        raise ValueError(f"{folder}: not a quantised model folder (config.json with a zeb_trellis "
                         f"quantization_config and {saved_folder.WEIGHTS_NAME})")
    return _load_folder(folder, model_class)


def _load_folder(folder: Path, model_class=None) -> nn.Module:
    import transformers  # here, not at the top: an optional dependency, and a heavy one

    raw, _ = saved_folder.read_header(folder)
    meta = read_metadata(folder / saved_folder.WEIGHTS_NAME)
    _check_depth(raw, _layer_count([*meta["layers"], *meta["tensors"]]), folder)
    transformers_hook.install()
    if model_class is None:
        archs = raw.get("architectures") or []
        arch = archs[0] if isinstance(archs, list) and archs else None
        model_class = getattr(transformers, str(arch), None) if isinstance(arch, str) else None
        if model_class is None or not isinstance(model_class, type) or not issubclass(model_class, nn.Module):
            raise ValueError(f"{folder}: unknown architecture {arch!r}; pass model_class")
    try:
        return model_class.from_pretrained(folder).eval()
    except ValueError:
        raise
    except Exception as e:  # transformers raises many kinds on a folder that does not fit the class
        raise ValueError(f"{folder}: cannot load it as a {model_class.__name__} ({type(e).__name__}: {e})") from e


def _check_depth(raw: Any, held: int, folder: Path) -> None:
    """Every layer has tensors with its number in their names: a config asking for more layers than the file
    holds is refused before transformers builds per-layer lists or modules (perhaps billions) for it."""
    for key in ("num_hidden_layers", "n_layer", "num_layers", "n_layers"):
        depth = raw.get(key) if isinstance(raw, dict) else None
        if isinstance(depth, int) and depth > held:
            raise ValueError(f"{folder}: config.json asks for {depth} layers ({key}), the file holds {held}")


__all__ = ["quantize_model", "save_quantized", "load_quantized", "QuantizeReport", "OFFERED_MODES"]
