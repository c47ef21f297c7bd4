"""The saved model folder: one layout that transformers and the runner both read.

    config.json             the model's transformers config with a "quantization_config":
                            {"quant_method": "zeb_trellis", "format_version": 1, "bits" (2..4, or null with a
                             budget), "budget" (or null), "mode", "finetune_steps", "modules_to_not_convert"
                             (linear layers left dense), "layers": {name: {"bits", "residual_bits"}}}
    tokenizer.json, tokenizer_config.json
    model.safetensors       every tensor under the model's own (transformers) names; a quantised layer NAME as
                            NAME.trellis_packed, NAME.sv, NAME.su, NAME.blocks_n_meta, NAME.blocks_m_meta (and
                            NAME.trellis_packed2, NAME.bias), its scales in the file's metadata (``trellis_file``)

The folder is untrusted: ``read_header`` checks the quantization_config and that its layers are the file's,
from the file's header alone, before any tensor is read or any model is built.
"""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, Union

from torch import Tensor

from ..modules import valid_bits
from .trellis_file import load_layers, read_metadata, save_layers, saved_layers

QUANT_METHOD = "zeb_trellis"
CONFIG_VERSION = 1
WEIGHTS_NAME = "model.safetensors"


def quantization_config(bits: Mapping[str, int], *, budget: Optional[float] = None, mode: str = "plain",
                        finetune_steps: int = 0, dense: Mapping[str, str] = (),
                        residual_bits: Union[None, int, Mapping[str, Optional[int]]] = None,
                        **extra: Any) -> Dict[str, Any]:
    """The quantization_config of a model whose layers ``bits`` (name -> bits) are quantised, with a second
    stage of ``residual_bits`` (for every layer, or name -> bits of each layer's own)."""
    second = residual_bits if isinstance(residual_bits, Mapping) else {n: residual_bits for n in bits}
    widths = set(bits.values())
    return {"quant_method": QUANT_METHOD, "format_version": CONFIG_VERSION,
            "bits": next(iter(widths)) if budget is None and len(widths) == 1 else None, "budget": budget,
            "mode": mode, "finetune_steps": int(finetune_steps), "modules_to_not_convert": sorted(dense),
            "layers": {n: {"bits": int(b), "residual_bits": second.get(n)} for n, b in sorted(bits.items())},
            **extra}


def check_quantization_config(qc: Any, where: str = "config.json") -> Dict[str, Any]:
    """The quantization_config if this package can load it; a ValueError naming what is wrong otherwise."""
    if not isinstance(qc, dict):
        raise ValueError(f"{where}: quantization_config is not an object")
    if qc.get("quant_method") != QUANT_METHOD:
        raise ValueError(f"{where}: quantization_config names the method {qc.get('quant_method')!r}, not "
                         f"{QUANT_METHOD!r}")
    version = qc.get("format_version")
    if isinstance(version, bool) or not isinstance(version, int) or not 1 <= version <= CONFIG_VERSION:
        raise ValueError(f"{where}: quantization_config format_version {version!r} is not supported (this "
                         f"version of zeb_trellis reads 1 to {CONFIG_VERSION}: a newer one wrote it)")
    layers = qc.get("layers")
    if not isinstance(layers, dict) or not layers:
        raise ValueError(f"{where}: quantization_config has no layers")
    for name, f in layers.items():
        b = f.get("bits") if isinstance(f, dict) else None
        rb = f.get("residual_bits") if isinstance(f, dict) else None
        if not valid_bits(b, 2):
            raise ValueError(f"{where}: layer {name!r}: bits {b!r} outside 2 to 4")
        if rb is not None and not valid_bits(rb, 1):
            raise ValueError(f"{where}: layer {name!r}: residual_bits {rb!r} outside 1 to 4")
    bits = qc.get("bits")
    if bits is not None and not valid_bits(bits, 2):
        raise ValueError(f"{where}: quantization_config bits {bits!r} outside 2 to 4")
    budget = qc.get("budget")
    if budget is not None and (isinstance(budget, bool) or not isinstance(budget, (int, float)) or
                               not math.isfinite(budget) or not 2.0 <= budget <= 4.0):
        raise ValueError(f"{where}: quantization_config budget {budget!r} outside 2.0 to 4.0")
    dense = qc.get("modules_to_not_convert", [])
    if not isinstance(dense, list) or not all(isinstance(n, str) for n in dense):
        raise ValueError(f"{where}: quantization_config modules_to_not_convert is not a list of names")
    return qc


def write_folder(folder: Union[str, Path], config: Mapping[str, Any], qconfig: Mapping[str, Any],
                 layers: Mapping[str, Any], tensors: Mapping[str, Tensor],
                 write_tokenizer: Optional[Callable[[Path], None]] = None) -> Path:
    """Writes the folder: ``config`` (the model's config fields) with ``qconfig``, the quantised ``layers``
    and the other ``tensors`` by their transformers names, and the tokenizer's files."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    check_quantization_config(dict(qconfig), str(folder / "config.json"))
    if sorted(saved_layers(layers)) != sorted(qconfig["layers"]):
        raise ValueError("the quantization_config's layers are not the quantised layers")
    if write_tokenizer is not None:
        write_tokenizer(folder)
    save_layers(folder / WEIGHTS_NAME, layers, tensors, metadata={"quant_method": QUANT_METHOD},
                   for_transformers=True)
    # config.json last: a folder without it is not mistaken for a finished one
    (folder / "config.json").write_text(json.dumps({**config, "quantization_config": dict(qconfig)}, indent=1))
    return folder


def is_folder(path: Union[str, Path]) -> bool:
    """Whether ``path`` is a quantised model folder: its config.json has a quantization_config (of any
    method: ``read_header`` refuses the others, naming theirs) and the weights file is there."""
    path = Path(path)
    if not (path / "config.json").is_file() or not (path / WEIGHTS_NAME).is_file():
        return False
    try:
        raw = json.loads((path / "config.json").read_text(encoding="utf-8"))
    except (OSError, ValueError, UnicodeDecodeError):
        return False
    return isinstance(raw, dict) and "quantization_config" in raw


def check_file_against(qc: Mapping[str, Any], weights: Union[str, Path]) -> Dict[str, Any]:
    """The weights file's metadata (``trellis_file.read_metadata``), checked against the quantization_config:
    the same layers at the same bits.  Reads the header only."""
    meta = read_metadata(weights)
    want, got = qc["layers"], meta["layers"]
    if sorted(want) != sorted(got):
        missing, extra = sorted(set(want) - set(got)), sorted(set(got) - set(want))
        raise ValueError(f"{weights}: the quantised layers disagree with config.json's quantization_config: "
                         f"not in the file {missing[:5]}, not in the config {extra[:5]}")
    for name, f in want.items():
        g = got[name] if isinstance(got[name], dict) else {}
        if g.get("bits") != f["bits"] or g.get("residual_bits") != f.get("residual_bits"):
            raise ValueError(f"{weights}: layer {name!r} has bits {g.get('bits')}/{g.get('residual_bits')} in the "
                             f"file, {f['bits']}/{f.get('residual_bits')} in config.json")
    return meta


def read_header(folder: Union[str, Path]) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """(config.json, its checked quantization_config) of a folder, checked against the weights file's header."""
    folder = Path(folder)
    try:
        raw = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    except (OSError, ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"{folder / 'config.json'}: not a readable JSON file ({e})") from e
    if not isinstance(raw, dict):
        raise ValueError(f"{folder / 'config.json'}: expected a JSON object")
    qc = check_quantization_config(raw.get("quantization_config"), str(folder / "config.json"))
    check_file_against(qc, folder / WEIGHTS_NAME)
    return raw, qc


def read_folder(folder: Union[str, Path], keep: Optional[Callable[[str], bool]] = None
                ) -> Tuple[Dict[str, Any], Dict[str, Any], Dict[str, Any], Dict[str, Tensor]]:
    """(config, quantization_config, quantised layers by name, other tensors by name) of a folder; with
    ``keep``, only the layers and tensors whose names it keeps."""
    raw, qc = read_header(folder)
    layers, tensors, _ = load_layers(Path(folder) / WEIGHTS_NAME, keep)
    return raw, qc, layers, tensors
