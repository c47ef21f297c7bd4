"""Loading a saved model folder with transformers' own ``from_pretrained``.

Registered as the quantisation method "zeb_trellis" (the way other weight
quantisation libraries plug into transformers) when transformers' quantizer
registry is imported in a process that imported ``zeb_trellis``: then
``AutoModelForCausalLM.from_pretrained(folder)`` (or ``AutoModel`` for an
encoder) builds the model on the meta device, this quantizer replaces the
quantised layers by ``TrellisLinear`` modules shaped from the weights file's
header (a fused block of experts, GraniteMoE's, by a ``TrellisMoE``, which
transformers' experts module calls as it calls its own; experts at several
widths by a ``TrellisMoEGroups`` of them), and transformers
fills them from the file.  Everything about the
folder is checked before any tensor is allocated.
"""

from __future__ import annotations

from typing import Any, Dict, List, Tuple

import torch
from safetensors import safe_open
from torch import nn
from transformers.quantizers.auto import register_quantization_config, register_quantizer
from transformers.quantizers.base import HfQuantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from ...modules import TrellisLinear, TrellisMoE, TrellisMoEGroups
from ...pipeline.adapter import replace_module
from ...formats.folder import QUANT_METHOD, check_file_against, check_quantization_config
from ...formats.trellis_file import GROUP_BLOCKS, MOE, MOE_TENSORS, expert_groups, moe_from_tensors


class LoadedTrellisLinear(TrellisLinear):
    """A ``TrellisLinear`` whose scales come from the weights file's metadata, not from its state dict:
    transformers loads every state-dict entry from the file's tensors, and the scales are not tensors."""

    get_extra_state = nn.Module.get_extra_state
    set_extra_state = nn.Module.set_extra_state


class LoadedTrellisMoE(TrellisMoE):
    """A ``TrellisMoE`` shaped from the file's metadata and filled by transformers from its tensors (the
    activation and first expert are not tensors)."""

    get_extra_state = nn.Module.get_extra_state
    set_extra_state = nn.Module.set_extra_state


def _check_experts(model: nn.Module, name: str, E: int, h: int, i: int, where: str) -> None:
    old = model.get_submodule(name)
    got = tuple(getattr(old, a, None) for a in ("num_experts", "hidden_dim", "intermediate_dim"))
    if got != (E, h, i):
        raise ValueError(f"{where}: experts {name!r} are {E} of {h} -> {i}, the model's {got}")


def _meta_block(name: str, fields: Dict[str, Any], shapes: Dict[str, Any]) -> LoadedTrellisMoE:
    """A meta ``LoadedTrellisMoE`` of the file's shapes for its fused block ``name``."""
    E, h, i = int(fields["num_experts"]), int(fields["hidden_size"]), int(fields["intermediate_size"])
    with torch.device("meta"):
        moe = LoadedTrellisMoE(E, h, i, int(fields["bits"]), w2_bits=int(fields["w2_bits"]),
                               activation=int(fields["activation"]))
        for table in MOE_TENSORS[8:]:   # the block tables: their row counts are the file's
            setattr(moe, table, torch.empty(shapes.get(f"{name}.{table}", (0, 4)), dtype=torch.int32))
    return moe


def _moe_before_loading(model: nn.Module, name: str, fields: Dict[str, Any], shapes: Dict[str, Any],
                        where: str) -> None:
    """Puts a meta ``LoadedTrellisMoE`` of the file's shapes in place of the model's experts ``name``."""
    _check_experts(model, name, int(fields["num_experts"]), int(fields["hidden_size"]),
                   int(fields["intermediate_size"]), where)
    replace_module(model, name, _meta_block(name, fields, shapes))


def _groups_before_loading(model: nn.Module, name: str, entries: List[Tuple[str, Dict[str, Any]]],
                           shapes: Dict[str, Any], where: str) -> None:
    """Puts a ``TrellisMoEGroups`` of meta fused blocks, the file's (``entries``: each block's name and
    metadata, in order), in place of the model's experts ``name``."""
    first = entries[0][1]
    _check_experts(model, name, sum(len(f["experts"]) for _, f in entries), int(first["hidden_size"]),
                   int(first["intermediate_size"]), where)
    try:
        groups = TrellisMoEGroups([_meta_block(n, f, shapes) for n, f in entries], [f["experts"] for _, f in entries])
    except (TypeError, ValueError) as e:
        raise ValueError(f"{where}: experts {name!r}: {e}") from e
    replace_module(model, name, groups)


def _rebuilt(m: nn.Module, name: str) -> TrellisMoE:
    """A loaded fused block rebuilt from its tensors, with every check of a block built from them directly."""
    t = {k: getattr(m, k) for k in MOE_TENSORS}
    if any(v.is_meta for v in t.values()):
        raise ValueError(f"experts {name!r}: tensors missing from the weights file")
    try:
        moe = moe_from_tensors(t, m.activation_type)
    except ValueError as e:
        raise ValueError(f"experts {name!r}: {e}") from e
    signs_and_scales = [t[f"{kind}_{part}"] for kind in ("w13", "w2") for part in ("SU", "SV", "Wscale")]
    if not all(bool(torch.isfinite(v.float()).all()) for v in signs_and_scales):
        raise ValueError(f"experts {name!r}: non-finite sign vectors or scales")
    return moe


def _moe_after_loading(model: nn.Module, name: str) -> None:
    """The loaded experts ``name`` (a fused block, or its groups) rebuilt from their tensors."""
    m = model.get_submodule(name)
    if isinstance(m, TrellisMoEGroups):
        rebuilt: nn.Module = TrellisMoEGroups([_rebuilt(b, f"{name}{GROUP_BLOCKS}{g}") for g, b in enumerate(m.blocks)],
                                              m.experts)
    else:
        rebuilt = _rebuilt(m, name)
    replace_module(model, name, rebuilt)


@register_quantization_config(QUANT_METHOD)
class ZebTrellisConfig(QuantizationConfigMixin):
    """The quantization_config of a saved folder (``pipeline.folder``), checked when it is read."""

    def __init__(self, **fields: Any) -> None:
        fields = dict(fields, quant_method=fields.get("quant_method", QUANT_METHOD))
        check_quantization_config(fields, "quantization_config")
        for key, value in fields.items():
            setattr(self, key, value)

    def to_dict(self) -> Dict[str, Any]:
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_")}


FLOAT_DTYPES = ("F16", "BF16", "F32", "F64")


@register_quantizer(QUANT_METHOD)
class ZebTrellisQuantizer(HfQuantizer):
    """Loads folders that are already quantised; it does not quantise (use
    zeb_trellis.integrations.transformers or the CLI)."""

    requires_calibration = True

    def _process_model_before_weight_loading(self, model: nn.Module, checkpoint_files: Any = None,
                                             **kwargs: Any) -> None:
        files: List[str] = [str(f) for f in (checkpoint_files or [])]
        if len(files) != 1:
            raise ValueError(f"a zeb_trellis folder holds one weights file, got {files!r}")
        qc = self.quantization_config.to_dict()
        meta = check_file_against(qc, files[0])
        with safe_open(files[0], framework="pt") as f:
            names = set(f.keys())
            shapes = {n: tuple(f.get_slice(n).get_shape()) for n in names if ".blocks_" in n}
            # the model's own tensors (embeddings, norms, the head) are loaded by transformers as the file holds
            # them: one that is not floating point would fail only when the model runs
            quantised = tuple(f"{layer}." for layer in meta["layers"])
            for n in sorted(names):
                dtype = f.get_slice(n).get_dtype()
                if not n.startswith(quantised) and dtype not in FLOAT_DTYPES:
                    raise ValueError(f"{files[0]}: tensor {n!r} is {dtype}, not a floating-point type")
        self.expert_names = []
        groups = expert_groups(meta["layers"], files[0])
        in_groups = {n for names in groups.values() for n in names}
        for name, fields in meta["layers"].items():
            if name in in_groups:
                continue
            try:
                old = model.get_submodule(name)
            except AttributeError:
                raise ValueError(f"{files[0]}: layer {name!r} is not in a {type(model).__name__}") from None
            if fields.get("kind") == MOE:
                _moe_before_loading(model, name, fields, shapes, files[0])
                self.expert_names.append(name)
                continue
            if not isinstance(old, nn.Linear):
                raise ValueError(f"{files[0]}: {name!r} is a {type(old).__name__}, not a linear layer")
            n, m = int(fields["in_features"]), int(fields["out_features"])
            if (old.in_features, old.out_features) != (n, m):
                raise ValueError(f"{files[0]}: layer {name!r} is {m} x {n}, the model's is {old.out_features} x "
                                 f"{old.in_features}")
            has_bias = f"{name}.bias" in names
            if has_bias != (old.bias is not None):
                raise ValueError(f"{files[0]}: layer {name!r}: bias {'unexpected' if has_bias else 'missing'}")
            with torch.device("meta"):
                layer = LoadedTrellisLinear(n, m, int(fields["bits"]), residual_bits=fields.get("residual_bits"),
                                      wscale=float(fields["wscale"]),
                                      inv_resid_scale2=float(fields["inv_resid_scale2"]), bias=has_bias)
                for table in ("blocks_n_meta", "blocks_m_meta"):
                    shape = shapes.get(f"{name}.{table}", (0, 4))
                    setattr(layer, table, torch.empty(shape, dtype=torch.int32))
                for buf in ("sv", "su") + (("bias",) if has_bias else ()):
                    setattr(layer, buf, torch.empty(getattr(layer, buf).shape, dtype=torch.float32))
            replace_module(model, name, layer)
        for parent, names in groups.items():
            try:
                model.get_submodule(parent)
            except AttributeError:
                raise ValueError(f"{files[0]}: experts {parent!r} are not in a {type(model).__name__}") from None
            _groups_before_loading(model, parent, [(n, meta["layers"][n]) for n in names], shapes, files[0])
            self.expert_names.append(parent)
        self.layer_names = sorted(set(meta["layers"]) - set(self.expert_names) - in_groups)

    def _process_model_after_weight_loading(self, model: nn.Module, **kwargs: Any) -> None:
        for name in self.expert_names:
            _moe_after_loading(model, name)
        for name in self.layer_names:
            layer = model.get_submodule(name)
            tensors = [layer.trellis_packed, layer.sv, layer.su, layer.blocks_n_meta, layer.blocks_m_meta]
            if any(t.is_meta for t in tensors):
                raise ValueError(f"layer {name!r}: tensors missing from the weights file")
            try:
                # the same checks as a layer built from the tensors directly
                layer._assign(layer.trellis_packed, layer.trellis_packed2, layer.sv.float(), layer.su.float(),
                              layer.blocks_n_meta, layer.blocks_m_meta)
            except ValueError as e:
                raise ValueError(f"layer {name!r}: {e}") from e
            if layer.bias is not None:
                layer.bias = layer.bias.float().contiguous()
            if not bool(torch.isfinite(layer.sv).all() and torch.isfinite(layer.su).all()):
                raise ValueError(f"layer {name!r}: non-finite sign vectors")

    def is_serializable(self, **kwargs: Any) -> bool:
        return False

    @property
    def is_trainable(self) -> bool:
        return False


__all__ = ["ZebTrellisConfig", "ZebTrellisQuantizer", "LoadedTrellisLinear", "LoadedTrellisMoE"]
