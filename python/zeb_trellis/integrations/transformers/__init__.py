"""Trellis quantisation of any Hugging Face ``transformers`` model, and the "zeb_trellis" method of its
``from_pretrained``.

    from zeb_trellis.integrations import transformers as zt

    report = zt.quantize_model(model, bits=4, calibration=text, tokenizer=tok, mode="ldlq")
    zt.save_quantized(model, "out", tokenizer=tok)

- ``model``: ``quantize_model``, ``save_quantized``, ``load_quantized`` (the names this package gives);
- ``adapter`` and ``blocks``: a transformers model as the quantisation pipeline sees it, and its layers
  as blocks the pipeline runs one by one;
- ``quantizer``: the quantizer transformers' ``from_pretrained`` runs on a folder ``save_quantized`` wrote;
- ``hook``: registers that quantizer once transformers' registry is imported (``import zeb_trellis``
  installs it).

transformers is an optional dependency (the extra "hf"); nothing here imports it before it is used.
"""

from typing import Any

_API = ("quantize_model", "save_quantized", "load_quantized", "QuantizeReport", "OFFERED_MODES")


def __getattr__(name: str) -> Any:
    if name in _API:
        # deferred: ``import zeb_trellis`` imports this package for its hook, and the pipeline behind
        # ``model`` is imported only when one of its names is first used
        from . import model

        return getattr(model, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = list(_API)
