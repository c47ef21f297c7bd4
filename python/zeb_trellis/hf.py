"""Trellis quantisation of any Hugging Face ``transformers`` model, in place.

    from transformers import AutoModelForCausalLM, AutoTokenizer
    from zeb_trellis import hf

    model = AutoModelForCausalLM.from_pretrained("some/model", torch_dtype="float32")
    report = hf.quantize_model(model, bits=4, calibration=text, tokenizer=tok, mode="ldlq")
    hf.save_quantized(model, "out", tokenizer=tok)
    model = hf.load_quantized("out")          # no quantising; model.generate() works

``quantize_model`` replaces the model's ``nn.Linear`` modules by
``TrellisLinear`` ones, as bitsandbytes, HQQ or optimum-quanto do with their
formats; the rest of the model is untouched.  transformers is an optional
dependency (``pip install zeb-trellis[hf]``): this module imports it only
where it builds a model from a folder, and nothing else in the package
imports this module.
"""

from __future__ import annotations

import fnmatch
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import torch
from torch import Tensor, nn

from .modules import TrellisLinear
from .tiers import kernel_supported

MODES = ("plain", "ldlq")
WEIGHTS_FILE = "zeb_trellis.safetensors"


@dataclass
class QuantizeReport:
    """What ``quantize_model`` did: the layers replaced (name -> bits) and those left dense, with why."""

    quantized: Dict[str, int] = field(default_factory=dict)
    skipped: Dict[str, str] = field(default_factory=dict)
    plain: List[str] = field(default_factory=list)    # ldlq asked, but calibration never reached them

    def __str__(self) -> str:
        lines = [f"{len(self.quantized)} linear layers quantised, {len(self.skipped)} left dense"]
        lines += [f"  {name}: {why}" for name, why in self.skipped.items()]
        if self.plain:
            lines.append(f"  without calibration (never called on it): {', '.join(self.plain)}")
        return "\n".join(lines)


def _matches(name: str, patterns: Iterable[str]) -> bool:
    return any(fnmatch.fnmatchcase(name, p) or name == p or name.endswith("." + p) for p in patterns)


def _bits_for(name: str, bits: int, bits_per_layer: Optional[Mapping[str, int]]) -> int:
    for pattern, b in (bits_per_layer or {}).items():
        if _matches(name, [pattern]):
            return int(b)
    return bits


def linear_layers(model: nn.Module, skip: Sequence[str] = (), with_head: bool = False
                  ) -> Tuple[List[Tuple[str, nn.Linear]], Dict[str, str]]:
    """(name, module) of the ``nn.Linear`` layers the kernels take, and {name: reason} of those they don't.

    Left out: names matching ``skip`` (glob patterns, or a name's last parts), the output embeddings
    (the head, often tied to the input embeddings) unless ``with_head``, and shapes the kernels refuse
    (out_features a multiple of 32, in_features of 64).
    """
    head = model.get_output_embeddings() if hasattr(model, "get_output_embeddings") else None
    take, skipped = [], {}
    for name, mod in model.named_modules():
        if not isinstance(mod, nn.Linear):
            continue
        if mod is head and not with_head:
            skipped[name] = "output head (name it in bits_per_layer to quantise it)"
        elif _matches(name, skip):
            skipped[name] = "skipped by request"
        elif not kernel_supported(mod.out_features, mod.in_features):
            skipped[name] = (f"shape {mod.out_features} x {mod.in_features}: the kernels need out % 32 == 0 "
                             "and in % 64 == 0")
        else:
            take.append((name, mod))
    return take, skipped


def _head_name(model: nn.Module) -> Optional[str]:
    head = model.get_output_embeddings() if hasattr(model, "get_output_embeddings") else None
    return next((n for n, m in model.named_modules() if m is head), None) if head is not None else None


def _token_ids(calibration: Union[str, Sequence[int], Tensor], tokenizer) -> Tensor:
    if isinstance(calibration, str):
        if tokenizer is None:
            raise ValueError("calibration text needs the model's tokenizer (tokenizer=...)")
        ids = tokenizer(calibration, return_tensors="pt")["input_ids"].reshape(-1)
    else:
        ids = torch.as_tensor(calibration, dtype=torch.long).reshape(-1)
    if ids.numel() == 0:
        raise ValueError("calibration holds no tokens")
    return ids


@torch.no_grad()
def input_second_moments(model: nn.Module, layers: Sequence[Tuple[str, nn.Module]], ids: Tensor,
                         window: int = 256, progress: bool = True) -> Dict[str, Tensor]:
    """E[x x^T] of each layer's input rows (float64 (in, in), by name) while ``ids`` run through the
    model in windows of ``window`` tokens.  Layers that read the same tensor share one matrix."""
    from tqdm.auto import tqdm

    sums: Dict[str, Tensor] = {}
    counts: Dict[str, int] = {}
    owner: Dict[str, str] = {}
    last: List = [None, None]   # the input tensor the previous hook saw, and the layer that summed it

    def hook(name):
        def take(_mod, inp, _out):
            x = inp[0]
            if x is last[0]:            # q, k and v (gate and up) read the same tensor: one sum
                owner[name] = last[1]
                return
            last[0], last[1] = x, name
            owner[name] = name
            rows = x.detach().reshape(-1, x.shape[-1]).to(torch.float64)
            sums[name] = sums.get(name, 0) + rows.t() @ rows
            counts[name] = counts.get(name, 0) + rows.shape[0]
        return take

    handles = [mod.register_forward_hook(hook(name)) for name, mod in layers]
    was_training = model.training
    model.eval()
    try:
        starts = range(0, ids.numel(), window)
        for s in tqdm(starts, disable=not progress, desc="calibration", unit="window"):
            model(input_ids=ids[s:s + window][None])
    finally:
        for h in handles:
            h.remove()
        model.train(was_training)
        last[0] = None
    # a layer the model never called (an unused head, say) gets no entry
    return {name: sums[owner[name]] / counts[owner[name]] for name, _ in layers if name in owner}


def quantize_model(model: nn.Module, bits: int = 4, *, calibration: Union[str, Sequence[int], Tensor, None] = None,
                   tokenizer=None, mode: str = "plain", skip: Sequence[str] = (),
                   bits_per_layer: Optional[Mapping[str, int]] = None, seed: int = 0, progress: bool = True,
                   window: int = 256) -> QuantizeReport:
    """Replaces the model's ``nn.Linear`` layers by ``TrellisLinear`` ones at ``bits`` (2..4) bits per
    weight, in place (biases kept).

    ``mode``: "plain" (the quantiser alone) or "ldlq" (error feedback through each layer's input second
    moment, measured by running ``calibration`` (text, with ``tokenizer``, or token ids) through the model
    first).  ``skip``: names or glob patterns of layers to leave dense; ``bits_per_layer``: {pattern: bits}
    for layers that differ (the output head is quantised only when named here).  Layers whose shapes the
    kernels refuse stay dense; the report lists them.
    """
    from .quant import quantize_many

    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, got {mode!r}")
    if mode == "ldlq" and calibration is None:
        raise ValueError("mode 'ldlq' needs calibration text or token ids")
    head = _head_name(model)
    take, skipped = linear_layers(model, skip, with_head=head is not None and _matches(head, bits_per_layer or {}))
    hessian = None
    if mode == "ldlq":
        hessian = input_second_moments(model, take, _token_ids(calibration, tokenizer), window, progress)
    report = QuantizeReport(skipped=skipped)
    by_bits: Dict[int, List[Tuple[str, nn.Linear]]] = {}
    for name, mod in take:
        b = _bits_for(name, bits, bits_per_layer)
        if not 2 <= b <= 4:
            raise ValueError(f"layer {name}: bits must be 2, 3 or 4, got {b}")
        by_bits.setdefault(b, []).append((name, mod))
    for b, group in sorted(by_bits.items()):
        fed = [(n, m) for n, m in group if hessian is not None and n in hessian]
        plain = [(n, m) for n, m in group if hessian is None or n not in hessian]
        qs = {}
        for part, moments in ((fed, hessian), (plain, None)):
            if part:
                qs.update(quantize_many([(n, m.weight.detach().float()) for n, m in part], b, seed=seed,
                                        progress=progress,
                                        hessian=None if moments is None else {n: moments[n] for n, _ in part}))
        if hessian is not None:
            report.plain.extend(n for n, _ in plain)
        for name, mod in group:
            layer = qs[name].to_module()
            if mod.bias is not None:
                layer.bias = mod.bias.detach().float().clone()
            _replace(model, name, layer)
            report.quantized[name] = b
    return report


def _replace(model: nn.Module, name: str, module: nn.Module) -> None:
    parent_name, _, attr = name.rpartition(".")
    parent = model.get_submodule(parent_name) if parent_name else model
    setattr(parent, attr, module)


def save_quantized(model: nn.Module, folder: Union[str, Path], tokenizer=None) -> Path:
    """Writes the model's config (``config.json``, its own format), the tokenizer's files when given,
    and one safetensors file with the quantised layers and every other tensor of the model."""
    from .model_io import save_quantized as write

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    model.config.save_pretrained(folder)
    if tokenizer is not None:
        tokenizer.save_pretrained(folder)
    layers = {n: m for n, m in model.named_modules() if isinstance(m, TrellisLinear)}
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
    write(folder / WEIGHTS_FILE, layers, tensors,
          metadata={"architecture": type(model).__name__, "zeb_trellis_hf": 1})
    return folder


def _layer_count(names: Iterable[str]) -> int:
    """One more than the largest number among the dotted names' parts (0 when there is none)."""
    numbers = [int(part) for n in names for part in n.split(".") if part.isdigit()]
    return max(numbers) + 1 if numbers else 0


def _build(model_class, config, folder: Path, device: str) -> nn.Module:
    """The model class built from the saved config (parameters uninitialised on the CPU, or on meta)."""
    try:
        from transformers.initialization import no_init_weights
    except ImportError:     # older transformers: the weights are initialised, then overwritten
        from contextlib import nullcontext as no_init_weights
    try:
        with no_init_weights(), torch.device(device):
            return model_class(config)
    except Exception as e:  # whatever the model's constructor raises on a config it cannot use
        raise ValueError(f"{folder}: cannot build a {model_class.__name__} from config.json "
                         f"({type(e).__name__}: {e})") from e


def _check_against(model: nn.Module, layers: Mapping[str, TrellisLinear], tensors: Mapping[str, Tensor],
                   folder: Path) -> None:
    """Refuses a file whose layers or tensors do not fit the model (a model built on the meta device)."""
    for name, layer in layers.items():
        try:
            old = model.get_submodule(name)
        except AttributeError:
            raise ValueError(f"{folder}: layer {name!r} is not in a {type(model).__name__}") from None
        if (getattr(old, "in_features", None), getattr(old, "out_features", None)) != \
                (layer.in_features, layer.out_features):
            raise ValueError(f"{folder}: layer {name!r} is {layer.out_features} x {layer.in_features}, the model's "
                             f"is {getattr(old, 'out_features', '?')} x {getattr(old, 'in_features', '?')}")
        bias = tensors.get(f"{name}.bias")
        if (bias is None) != (getattr(old, "bias", None) is None):
            raise ValueError(f"{folder}: layer {name!r}: bias {'missing' if bias is None else 'unexpected'}")
        if bias is not None and (tuple(bias.shape) != (layer.out_features,) or not bias.is_floating_point()):
            raise ValueError(f"{folder}: layer {name!r}: bias is {bias.dtype} {tuple(bias.shape)}, expected a "
                             f"float ({layer.out_features},)")
    prefixes = tuple(f"{n}." for n in layers)
    expected = {k: v for k, v in model.state_dict().items() if not k.startswith(prefixes)}
    biases = {f"{n}.bias" for n in layers}
    unexpected = sorted(k for k in tensors if k not in expected and k not in biases)
    if unexpected:
        raise ValueError(f"{folder}: tensors the model does not have: {unexpected[:5]}")
    for k, t in tensors.items():
        want = expected.get(k)
        if want is None:
            continue
        if t.shape != want.shape:
            raise ValueError(f"{folder}: tensor {k!r} has shape {tuple(t.shape)}, the model's {tuple(want.shape)}")
        if t.is_floating_point() != want.is_floating_point() or (not t.is_floating_point() and t.dtype != want.dtype):
            raise ValueError(f"{folder}: tensor {k!r} is {t.dtype}, the model's {want.dtype}")


def load_quantized(folder: Union[str, Path], model_class=None) -> nn.Module:
    """The model saved by ``save_quantized``, rebuilt from its config with its quantised layers (no
    quantising).  ``model_class``: the transformers class to build (default: the one saved).

    The folder is untrusted: the file is checked by ``model_io``, the config must build the model
    class, and every layer and tensor must fit the model built on the meta device before anything
    is allocated for it; every problem is a ``ValueError`` naming the folder."""
    import transformers

    from .model_io import load_quantized as read

    folder = Path(folder)
    if not (folder / WEIGHTS_FILE).is_file():
        raise ValueError(f"{folder}: no {WEIGHTS_FILE} (not a folder written by zeb_trellis.hf.save_quantized)")
    layers, tensors, user = read(folder / WEIGHTS_FILE)
    # every layer has tensors with its number in their names: a config asking for more layers than the
    # file holds is refused before transformers builds per-layer lists or modules (perhaps billions) for it
    try:
        raw = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise ValueError(f"{folder}: config.json cannot be read ({e})") from e
    held = _layer_count([*layers, *tensors])
    for key in ("num_hidden_layers", "n_layer", "num_layers", "n_layers"):
        depth = raw.get(key) if isinstance(raw, dict) else None
        if isinstance(depth, int) and depth > held:
            raise ValueError(f"{folder}: config.json asks for {depth} layers ({key}), the file holds {held}")
    try:
        config = transformers.AutoConfig.from_pretrained(folder)
    except Exception as e:  # transformers raises many kinds on a bad config.json
        raise ValueError(f"{folder}: config.json cannot be read ({type(e).__name__}: {e})") from e
    if model_class is None:
        arch = user.get("architecture")
        model_class = getattr(transformers, str(arch), None) if isinstance(arch, str) else None
        if model_class is None or not isinstance(model_class, type) or not issubclass(model_class, nn.Module):
            raise ValueError(f"{folder}: unknown architecture {arch!r}; pass model_class")
    _check_against(_build(model_class, config, folder, "meta"), layers, tensors, folder)
    # built for real without initialising its weights (every one is replaced or loaded below), so that
    # buffers outside the state dict (rotary tables) are computed as usual
    model = _build(model_class, config, folder, "cpu")
    if hasattr(model, "tie_weights"):
        model.tie_weights()
    state = model.state_dict()
    for name, layer in layers.items():
        bias = tensors.pop(f"{name}.bias", None)
        if bias is not None:
            layer.bias = bias.float()
        _replace(model, name, layer)
    tensors = {k: t.to(state[k].dtype) for k, t in tensors.items()}
    # the file holds one name of each group of tied tensors (whichever sorted first when saved): every
    # name of the group gets it, whichever way the model ties them afterwards
    tied: Dict[int, List[str]] = {}
    for k, t in state.items():
        if t.numel():
            tied.setdefault(t.data_ptr(), []).append(k)
    for names in tied.values():
        held = [k for k in names if k in tensors]
        for k in names:
            if held and k not in tensors:
                tensors[k] = tensors[held[0]]
    model.load_state_dict(tensors, strict=False, assign=True)
    if hasattr(model, "tie_weights"):
        model.tie_weights()
    prefixes = tuple(f"{n}." for n in layers)
    absent = [k for k in state if not k.startswith(prefixes) and k not in tensors]
    if absent:
        raise ValueError(f"{folder}: tensors missing from the file: {sorted(absent)[:5]}")
    return model.eval()


__all__ = ["quantize_model", "save_quantized", "load_quantized", "linear_layers", "input_second_moments",
           "QuantizeReport", "MODES", "WEIGHTS_FILE"]
