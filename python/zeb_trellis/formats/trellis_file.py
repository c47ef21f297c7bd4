"""A quantised model on disk: safetensors tensors plus metadata.

File layout (safetensors, little-endian, one file):

* for every quantised linear layer NAME: ``NAME.trellis_packed`` (int16
  [(out/16)*(in/16), 16*bits]), ``NAME.sv`` (float32 (in,)), ``NAME.su``
  (float32 (out,)), ``NAME.blocks_n_meta`` and ``NAME.blocks_m_meta`` (int32
  (nblocks, 4)), and with a second stage ``NAME.trellis_packed2`` (int16
  [(out/16)*(in/16), 16*residual_bits]);
* for every fused block of experts NAME (``TrellisMoE``): its buffers under
  ``NAME.w13_trellis_packed`` (int16 (E, tiles, 16*bits)), ``NAME.w13_SU``
  (float32 (E, 2*inter)), ``NAME.w13_SV`` (float32 (hidden,)),
  ``NAME.w13_Wscale`` (float32 (E,)), the same four of ``w2`` (tiles at
  ``w2_bits``, SU (E, hidden), SV (inter,)) and its four block tables
  ``NAME.blocks_{n,m}_{w13,w2}_meta``; its metadata entry has ``"kind": "moe"``,
  "num_experts", "hidden_size", "intermediate_size", "bits", "w2_bits",
  "residual_bits" (null) and "activation";
* for the experts NAME of a layer at several widths (``TrellisMoEGroups``): each
  width pair's fused block as above under ``NAME.blocks.G`` (G = 0, 1, ...), its
  entry with "experts", the ids of the layer's experts it holds (ascending);
* any other tensors of the model (embeddings, norms) under their own names;
* metadata (all strings): ``format`` = "zeb-trellis-quantized" (in a file
  written for transformers to read too, ``format`` = "pt", as transformers
  writes, and ``zeb_trellis_format`` = "zeb-trellis-quantized"),
  ``format_version`` = "1", ``layers`` = JSON {NAME: {"in_features",
  "out_features", "bits", "residual_bits" (or null), "wscale",
  "inv_resid_scale2"}} (scales as JSON numbers, which round-trip doubles
  exactly), ``tensors`` = JSON list of the other tensors' names, ``user`` =
  JSON object of the caller's own metadata.

``load_layers`` checks the file before it trusts it: safetensors checks the
header against the file (a truncated file is refused), then every tensor's
dtype and shape against the metadata, the block tables, and that the file
holds exactly the tensors the metadata names.  Every problem is a
``QuantizedFileError`` (a ``ValueError``) naming the file and the tensor.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

import torch
from safetensors.torch import save_file
from torch import Tensor

from ..modules import ACTIVATIONS, TrellisLinear, TrellisMoE, TrellisMoEGroups, valid_bits
from .mapped import MappedFile
from ..tiers import kernel_supported

FORMAT = "zeb-trellis-quantized"
FORMAT_VERSION = 1

_LAYER_TENSORS = ("trellis_packed", "sv", "su", "blocks_n_meta", "blocks_m_meta")
MOE_TENSORS = ("w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale", "w2_trellis_packed", "w2_SU", "w2_SV",
               "w2_Wscale", "blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta", "blocks_m_w2_meta")
"""A fused block of experts' tensors: its two kinds' words, output signs, input signs and scales, then its
four block tables."""
MOE = "moe"
"""The metadata ``kind`` of a fused block of experts (a linear layer's entry has no kind)."""
GROUP_BLOCKS = ".blocks."
"""Between the name of a layer's experts at several widths and the index of each fused block."""

class QuantizedFileError(ValueError):
    """A quantised-model file that is truncated, corrupt or inconsistent with its metadata."""


def _moe_fields(moe: TrellisMoE) -> Dict[str, Any]:
    return {"kind": MOE, "num_experts": moe.num_experts, "hidden_size": moe.hidden_size,
            "intermediate_size": moe.intermediate_size, "bits": moe.bits, "w2_bits": moe.w2_bits,
            "residual_bits": None, "activation": moe.activation_type,
            "tensors": {k: getattr(moe, k) for k in MOE_TENSORS}}


def saved_layers(layers: Mapping[str, Any]) -> Dict[str, Any]:
    """The quantised layers as the file holds them, by name: a ``TrellisMoEGroups`` as its fused blocks, block g
    under NAME.blocks.g."""
    out: Dict[str, Any] = {}
    for name, layer in layers.items():
        if isinstance(layer, TrellisMoEGroups):
            out.update({f"{name}{GROUP_BLOCKS}{g}": block for g, block in enumerate(layer.blocks)})
        else:
            out[name] = layer
    return out


def _entries(layers: Mapping[str, Any]) -> Dict[str, Dict[str, Any]]:
    """Each saved layer's metadata entry with its tensors, by name; a fused block of a ``TrellisMoEGroups``
    names the experts it holds."""
    experts = {f"{name}{GROUP_BLOCKS}{g}": list(ids) for name, layer in layers.items()
               if isinstance(layer, TrellisMoEGroups) for g, ids in enumerate(layer.experts)}
    out = {}
    for name, layer in saved_layers(layers).items():
        out[name] = _layer_fields(layer)
        if name in experts:
            out[name]["experts"] = experts[name]
    return out


def _layer_fields(layer: Any) -> Dict[str, Any]:
    """The tensors and numbers of a TrellisLinear (or of a TrellisMoE)."""
    if isinstance(layer, TrellisMoE):
        return _moe_fields(layer)
    packed2 = getattr(layer, "trellis_packed2", None)
    return {
        "in_features": int(layer.in_features),
        "out_features": int(layer.out_features),
        "bits": int(layer.trellis_packed.shape[1] // 16),
        "residual_bits": None if packed2 is None else int(packed2.shape[1] // 16),
        "wscale": float(layer.wscale),
        "inv_resid_scale2": float(layer.inv_resid_scale2),
        "tensors": {
            "trellis_packed": layer.trellis_packed, "sv": layer.sv, "su": layer.su,
            "blocks_n_meta": layer.blocks_n_meta, "blocks_m_meta": layer.blocks_m_meta,
            **({} if packed2 is None else {"trellis_packed2": packed2}),
        },
    }


def save_layers(path: Union[str, os.PathLike], layers: Mapping[str, Any],
                tensors: Optional[Mapping[str, Tensor]] = None,
                metadata: Optional[Mapping[str, Any]] = None, for_transformers: bool = False) -> None:
    """Writes quantised layers (``TrellisLinear``), other tensors and metadata.

    ``for_transformers``: the file's ``format`` entry says "pt", as transformers' own files do.

    The file is written to a temporary name and renamed, so a reader never
    sees a half-written file under ``path``.
    """
    out: Dict[str, Tensor] = {}
    layer_meta: Dict[str, Dict[str, Any]] = {}
    held = set()   # the storages written so far: safetensors refuses two names for one (blocks may share signs)
    for name, f in _entries(layers).items():
        tensors_of = f.pop("tensors")
        for key, t in tensors_of.items():
            t = t.detach().cpu().contiguous()
            storage = t.untyped_storage().data_ptr()
            out[f"{name}.{key}"] = t.clone() if storage in held else t
            held.add(storage)
        scales = [tensors_of["w13_Wscale"], tensors_of["w2_Wscale"]] if f.get("kind") == MOE else \
            [torch.tensor([f["wscale"], f["inv_resid_scale2"]])]
        if not all(bool(torch.isfinite(t).all()) for t in scales):
            raise ValueError(f"layer {name}: non-finite scale")
        layer_meta[name] = f
    plain = dict(tensors or {})
    for name, t in plain.items():
        if name in out:
            raise ValueError(f"tensor name {name!r} collides with a quantised layer's tensor")
        out[name] = t.detach().cpu().contiguous()
    meta = {
        **({"format": "pt", "zeb_trellis_format": FORMAT} if for_transformers else {"format": FORMAT}),
        "format_version": str(FORMAT_VERSION),
        "layers": json.dumps(layer_meta, sort_keys=True),
        "tensors": json.dumps(sorted(plain)),
        "user": json.dumps(dict(metadata or {}), sort_keys=True),
    }
    path = os.fspath(path)
    d = os.path.dirname(os.path.abspath(path))
    os.makedirs(d, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".safetensors", dir=d)
    os.close(fd)
    try:
        save_file(out, tmp, metadata=meta)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # as a plain open() would create it
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _read_header(path: str) -> Tuple[List[str], Dict[str, str]]:
    """The tensor names and metadata of a safetensors file.  The header is checked against the file (dtypes,
    shapes against offsets, every tensor within it) before it returns, so a truncated or corrupt file is
    refused here, before any tensor is read; the file is mapped read-only (``mapped``), so that reading it
    takes no room under a data limit."""
    try:
        f = MappedFile(path)
    except ValueError as e:
        raise QuantizedFileError(f"{path}: truncated or corrupt safetensors file "
                                 f"({str(e).removeprefix(f'{path}: ')})") from e
    return list(f.names), dict(f.metadata)


def _json(meta: Dict[str, str], key: str, path: str) -> Any:
    if key not in meta:
        raise QuantizedFileError(f"{path}: metadata has no {key!r} entry")
    try:
        return json.loads(meta[key])
    except ValueError as e:
        raise QuantizedFileError(f"{path}: metadata entry {key!r} is not valid JSON ({e})") from e


def read_metadata(path: Union[str, os.PathLike]) -> Dict[str, Any]:
    """The file's metadata (format, version, layers, tensor names, user metadata), checked but no tensors read."""
    path = os.fspath(path)
    _, meta = _read_header(path)
    ours = meta.get("format") == FORMAT or (meta.get("format") == "pt" and meta.get("zeb_trellis_format") == FORMAT)
    if not ours:
        raise QuantizedFileError(f"{path}: not a {FORMAT} file (format {meta.get('format')!r})")
    try:
        version = int(meta.get("format_version", ""))
    except ValueError as e:
        raise QuantizedFileError(f"{path}: bad format_version {meta.get('format_version')!r}") from e
    if not 1 <= version <= FORMAT_VERSION:
        raise QuantizedFileError(f"{path}: format version {version} is not supported (this reader: "
                                 f"{FORMAT_VERSION})")
    layers, plain, user = _json(meta, "layers", path), _json(meta, "tensors", path), _json(meta, "user", path)
    if not isinstance(layers, dict) or not isinstance(plain, list) or not isinstance(user, dict) or \
            not all(isinstance(name, str) for name in plain):
        raise QuantizedFileError(f"{path}: metadata entries have the wrong types")
    return {"format": FORMAT, "format_version": version, "layers": layers, "tensors": plain, "user": user}


def _expect(t: Tensor, dtype: torch.dtype, shape: Tuple[int, ...], what: str, path: str) -> None:
    if t.dtype != dtype or tuple(t.shape) != tuple(shape):
        raise QuantizedFileError(f"{path}: {what}: expected {dtype} {tuple(shape)} from the metadata, got "
                                 f"{t.dtype} {tuple(t.shape)}")


def load_layers(path: Union[str, os.PathLike], keep: Optional[Callable[[str], bool]] = None
                ) -> Tuple[Dict[str, Any], Dict[str, Tensor], Dict[str, Any]]:
    """Reads a file written by ``save_layers``.

    Returns ``(layers, tensors, user_metadata)``: ``layers`` maps each name to a
    ``zeb_trellis.modules.TrellisLinear`` built from the stored tensors (no
    quantising), ``tensors`` the other tensors.  ``keep(name)``: read only the
    layers and tensors it keeps (the header is checked whole either way).
    """


    path = os.fspath(path)
    info = read_metadata(path)
    names, _ = _read_header(path)
    expected = set(info["tensors"])
    of_layer: Dict[str, List[str]] = {}
    for name, f in info["layers"].items():
        if not isinstance(f, dict):
            raise QuantizedFileError(f"{path}: metadata of layer {name!r} is not an object")
        keys = MOE_TENSORS if f.get("kind") == MOE else \
            _LAYER_TENSORS + (("trellis_packed2",) if f.get("residual_bits") is not None else ())
        of_layer[name] = [f"{name}.{k}" for k in keys]
        expected.update(of_layer[name])
    present = set(names)
    if present != expected:
        missing, extra = sorted(expected - present), sorted(present - expected)
        raise QuantizedFileError(f"{path}: tensors disagree with the metadata: missing {missing[:5]}, "
                                 f"unexpected {extra[:5]}")
    kept_layers = {n: f for n, f in info["layers"].items() if keep is None or keep(n)}
    kept_tensors = [n for n in info["tensors"] if keep is None or keep(n)]
    wanted = set(kept_tensors).union(*(of_layer[n] for n in kept_layers))
    try:
        # mapped read-only: the packed words of a model take no private memory
        fh = MappedFile(path)
        data = {n: fh.tensor(n) for n in names if n in wanted}
    except (OSError, RuntimeError, ValueError) as e:
        raise QuantizedFileError(f"{path}: cannot read tensors: {str(e).removeprefix(f'{path}: ')}") from e

    layers: Dict[str, Any] = {}
    for name, f in kept_layers.items():
        if f.get("kind") == MOE:
            layers[name] = _load_moe(name, f, data, path)
            continue
        try:
            n, m, bits = int(f["in_features"]), int(f["out_features"]), int(f["bits"])
            rb = None if f.get("residual_bits") is None else int(f["residual_bits"])
            wscale, irs2 = float(f["wscale"]), float(f["inv_resid_scale2"])
        except (KeyError, TypeError, ValueError, OverflowError) as e:
            raise QuantizedFileError(f"{path}: metadata of layer {name!r} is incomplete or not numbers ({e})") from e
        if not kernel_supported(m, n) or not valid_bits(bits, 2) or (rb is not None and not valid_bits(rb, 1)):
            raise QuantizedFileError(f"{path}: layer {name!r}: unsupported shape {m} x {n} or bits {bits}/{rb}")
        if not math.isfinite(wscale) or not math.isfinite(irs2) or (rb is not None) != (irs2 != 0.0):
            raise QuantizedFileError(f"{path}: layer {name!r}: bad scales wscale={wscale} "
                                     f"inv_resid_scale2={irs2} for residual_bits={rb}")
        tiles = (m // 16) * (n // 16)
        t = {k: data[f"{name}.{k}"] for k in _LAYER_TENSORS}
        _expect(t["trellis_packed"], torch.int16, (tiles, 16 * bits), f"{name}.trellis_packed", path)
        _expect(t["sv"], torch.float32, (n,), f"{name}.sv", path)
        _expect(t["su"], torch.float32, (m,), f"{name}.su", path)
        p2 = None
        if rb is not None:
            p2 = data[f"{name}.trellis_packed2"]
            _expect(p2, torch.int16, (tiles, 16 * rb), f"{name}.trellis_packed2", path)
        for k in ("blocks_n_meta", "blocks_m_meta"):
            mt = t[k]
            if mt.dtype != torch.int32 or mt.dim() != 2 or mt.shape[1] != 4:
                raise QuantizedFileError(f"{path}: {name}.{k}: expected int32 (nblocks, 4), got {mt.dtype} "
                                         f"{tuple(mt.shape)}")
        if not bool(torch.isfinite(t["sv"]).all() and torch.isfinite(t["su"]).all()):
            raise QuantizedFileError(f"{path}: layer {name!r}: non-finite sign vectors")
        try:
            layers[name] = TrellisLinear.from_packed(
                t["trellis_packed"], t["sv"], t["su"], wscale, blocks_n_meta=t["blocks_n_meta"],
                blocks_m_meta=t["blocks_m_meta"], trellis_packed2=p2, inv_resid_scale2=irs2)
        except ValueError as e:
            raise QuantizedFileError(f"{path}: layer {name!r}: {e}") from e
    plain = {name: data[name] for name in kept_tensors}
    return _grouped(layers, kept_layers, path), plain, info["user"]


def expert_groups(fields: Mapping[str, Any], path: str) -> Dict[str, List[str]]:
    """The entries of the metadata ``fields`` (name -> entry) that hold a layer's experts at several widths
    (those with "experts"), by the layer's name, in the order of their blocks; ``QuantizedFileError`` naming
    ``path`` where the names or the lists of experts are not those ``save_layers`` writes."""
    groups: Dict[str, Dict[int, str]] = {}
    for name, f in fields.items():
        if not isinstance(f, dict) or "experts" not in f:
            continue
        parent, _, g = name.rpartition(GROUP_BLOCKS)
        if f.get("kind") != MOE or not parent or not g.isdigit():
            raise QuantizedFileError(f"{path}: {name!r} names experts but is not a fused block {GROUP_BLOCKS}G")
        groups.setdefault(parent, {})[int(g)] = name
    out: Dict[str, List[str]] = {}
    for parent, by_index in groups.items():
        names = [by_index.get(g) for g in range(len(by_index))]
        if None in names or not all(isinstance(ids, list) and all(type(e) is int for e in ids)
                                    for ids in (fields[n]["experts"] for n in names if n is not None)):
            raise QuantizedFileError(f"{path}: the fused blocks of {parent!r} are not numbered 0 .. "
                                     f"{len(by_index) - 1}, or their experts are not lists of ids")
        out[parent] = names
    return out


def _grouped(layers: Dict[str, Any], fields: Mapping[str, Dict[str, Any]], path: str) -> Dict[str, Any]:
    """``layers`` with the fused blocks of each layer's experts at several widths (entries with "experts") as
    one ``TrellisMoEGroups`` under the layer's name."""
    out = {n: m for n, m in layers.items() if "experts" not in fields[n]}
    for parent, names in expert_groups(fields, path).items():
        try:
            out[parent] = TrellisMoEGroups([layers[n] for n in names], [fields[n]["experts"] for n in names])
        except ValueError as e:
            raise QuantizedFileError(f"{path}: experts {parent!r}: {e}") from e
    return out


def _load_moe(name: str, f: Dict[str, Any], data: Dict[str, Tensor], path: str) -> TrellisMoE:
    """A fused block of experts from its metadata entry and tensors, each checked against the entry."""
    try:
        E, h, i = int(f["num_experts"]), int(f["hidden_size"]), int(f["intermediate_size"])
        b13, b2, act = int(f["bits"]), int(f["w2_bits"]), int(f["activation"])
    except (KeyError, TypeError, ValueError, OverflowError) as e:
        raise QuantizedFileError(f"{path}: metadata of experts {name!r} is incomplete or not numbers ({e})") from e
    if E < 1 or not kernel_supported(2 * i, h) or not kernel_supported(h, i) or not valid_bits(b13, 2) or \
            not valid_bits(b2, 2) or act not in ACTIVATIONS.values() or f.get("residual_bits") is not None:
        raise QuantizedFileError(f"{path}: experts {name!r}: unsupported {E} experts of {h} -> {i}, bits "
                                 f"{b13}/{b2}, activation {act} or a second stage")
    t = {k: data[f"{name}.{k}"] for k in MOE_TENSORS}
    want = {"w13_trellis_packed": (torch.int16, (E, (2 * i // 16) * (h // 16), 16 * b13)),
            "w13_SU": (torch.float32, (E, 2 * i)), "w13_SV": (torch.float32, (h,)),
            "w13_Wscale": (torch.float32, (E,)),
            "w2_trellis_packed": (torch.int16, (E, (h // 16) * (i // 16), 16 * b2)),
            "w2_SU": (torch.float32, (E, h)), "w2_SV": (torch.float32, (i,)), "w2_Wscale": (torch.float32, (E,))}
    for k, (dtype, shape) in want.items():
        _expect(t[k], dtype, shape, f"{name}.{k}", path)
        if dtype == torch.float32 and not bool(torch.isfinite(t[k]).all()):
            raise QuantizedFileError(f"{path}: {name}.{k}: non-finite values")
    for k in MOE_TENSORS[8:]:
        mt = t[k]
        if mt.dtype != torch.int32 or mt.dim() != 2 or mt.shape[1] != 4:
            raise QuantizedFileError(f"{path}: {name}.{k}: expected int32 (nblocks, 4), got {mt.dtype} "
                                     f"{tuple(mt.shape)}")
    try:
        return moe_from_tensors(t, act)
    except ValueError as e:
        raise QuantizedFileError(f"{path}: experts {name!r}: {e}") from e


def moe_from_tensors(t: Mapping[str, Tensor], activation: int) -> TrellisMoE:
    """A fused block of experts from its tensors by their names (``MOE_TENSORS``), with every check of
    ``TrellisMoE.from_packed``."""
    return TrellisMoE.from_packed(*(t[k] for k in MOE_TENSORS[:8]), blocks_n_w13_meta=t["blocks_n_w13_meta"],
                                  blocks_m_w13_meta=t["blocks_m_w13_meta"], blocks_n_w2_meta=t["blocks_n_w2_meta"],
                                  blocks_m_w2_meta=t["blocks_m_w2_meta"], activation=activation)
