"""The project's decoder as the quantisation pipeline sees it."""

from __future__ import annotations

import contextlib
from typing import List, Tuple

import torch
from torch import Tensor

from ..pipeline.adapter import ModelAdapter
from .decoder import Decoder, RMSNorm


def decoder_adapter(model: Decoder) -> ModelAdapter:
    """Every projection of every layer; logits from a cache of the window's own size."""

    def run(ids: Tensor) -> None:
        model.cache_for_one_row(ids.numel())
        # The head's product is a fifth of a small model's work and nothing here needs its rows.
        model(ids[None], torch.arange(ids.numel()), last_only=True)

    @contextlib.contextmanager
    def leaf_inputs():
        handle = model.layers[0].register_forward_pre_hook(
            lambda _m, args: (args[0].detach().requires_grad_(True),) + tuple(args[1:]))
        try:
            yield
        finally:
            handle.remove()

    def norms() -> List[Tuple[str, Tensor]]:
        return [(f"{n}.weight", m.weight) for n, m in model.named_modules() if isinstance(m, RMSNorm)]

    return ModelAdapter(model, "logits", model.linear_layers, model.set_linear, model.fresh_logits, run,
                        leaf_inputs, norms, {}, model.cfg.context)


def quantize_decoder(model: Decoder, bits, residual_bits=None, *, ids=None, progress: bool = True, **settings):
    """The pipeline (``zeb_trellis.pipeline.run.quantize``) on a decoder's projections, in place: ``bits``
    (2..4, or a float budget), ``ids`` the calibration's token ids, other keywords ``Settings``' fields."""
    from ..pipeline.run import Settings, quantize

    return quantize(decoder_adapter(model), ids, Settings(bits=bits, residual_bits=residual_bits, **settings),
                    progress)
