"""Replacing a decoder's projections by quantised ``TrellisLinear`` modules, with a file cache."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, Optional, Tuple, Union

from torch import Tensor

from .decoder import Decoder
from .smollm2 import GGUF_NAME


def quantize_decoder(model: Decoder, bits: Union[int, float], residual_bits: Optional[int] = None, *,
                     cache: Optional[Path] = None, progress: bool = True, seed: int = 0,
                     act_sq: Optional[Dict[str, Tensor]] = None,
                     hessian: Optional[Dict[str, Tensor]] = None, calibration: Optional[str] = None,
                     bits_per_layer: Optional[Dict[str, int]] = None, **options) -> Tuple[Decoder, bool]:
    """Replaces every projection of ``model`` (in place) by a ``TrellisLinear``.

    ``bits``: bits per weight of every projection, or (with ``bits_per_layer``, which then names every
    projection) the budget those were chosen for, kept in the cache.

    With ``cache`` (a file path): loads the layers from it when it exists
    (no quantising), else quantises and saves them there.  ``act_sq``: the
    result of ``calibrate`` for activation-balanced input scales; ``hessian``:
    the result of ``calibrate_hessians`` for error feedback (``quantize_linear``);
    ``calibration``: a name of the calibration mode and data (None for none),
    kept in the file, which a cached file must match: with a cached file the
    statistics themselves are not needed.  Other keywords (``damp``, ``overlap``) go to
    ``quantize_many``.  Returns (model, loaded_from_cache).
    """
    from ..model_io import load_quantized, save_quantized
    from ..quant import quantize_many

    names = [n for n, _ in model.linear_layers()]
    if cache is not None and Path(cache).is_file():
        layers, _, user = load_quantized(cache)
        if sorted(layers) != sorted(names) or user.get("bits") != bits or \
                user.get("residual_bits") != residual_bits or user.get("calibration") != calibration or \
                user.get("bits_per_layer") != bits_per_layer:
            raise ValueError(f"{cache}: holds other layers, bit widths or calibration than requested")
        for n, mod in model.linear_layers():
            if mod.bias is not None:
                layers[n].bias = mod.bias.detach().clone()
            model.set_linear(n, layers[n])
        return model, True
    weights = [(n, m.weight) for n, m in model.linear_layers()]
    if bits_per_layer is not None and sorted(bits_per_layer) != sorted(names):
        raise ValueError("bits_per_layer must name every projection of the model")
    qs = quantize_many(weights, bits if bits_per_layer is None else 2, residual_bits, seed=seed,
                       progress=progress, act_sq=act_sq, hessian=hessian, bits_per_layer=bits_per_layer, **options)
    for n, mod in model.linear_layers():
        layer = qs[n].to_module()
        if mod.bias is not None:
            layer.bias = mod.bias.detach().clone()
        model.set_linear(n, layer)
    if cache is not None:
        save_quantized(cache, qs, metadata={"model": GGUF_NAME, "bits": bits, "residual_bits": residual_bits,
                                            "n_layers": len(model.layers), "seed": seed,
                                            "calibrated": act_sq is not None, "feedback": hessian is not None,
                                            "calibration": calibration, "bits_per_layer": bits_per_layer})
    return model, False
