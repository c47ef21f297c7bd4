"""The adapter of a ``transformers`` model."""

from __future__ import annotations

import contextlib
from typing import List, Sequence, Tuple

from torch import Tensor, nn

from ...pipeline.adapter import ModelAdapter, head_name, norm_weights, replace_module, select_linear_layers
from .blocks import transformers_blocks


def transformers_adapter(model: nn.Module, skip: Sequence[str] = (), with_head: bool = False) -> ModelAdapter:
    """The adapter of a ``transformers`` model (any ``PreTrainedModel``, decoder or encoder): logits when
    the model has an output head, else the last hidden states."""
    names, skipped = select_linear_layers(model, skip, with_head)
    kind = "logits" if head_name(model) is not None else "hidden"

    def layers() -> List[Tuple[str, nn.Module]]:
        return [(n, model.get_submodule(n)) for n in names]

    def output(ids: Tensor) -> Tensor:
        out = model(input_ids=ids.reshape(1, -1))
        return (out.logits if kind == "logits" else out.last_hidden_state)[0]

    def run(ids: Tensor) -> None:
        model(input_ids=ids.reshape(1, -1))

    @contextlib.contextmanager
    def leaf_inputs():
        handle = model.get_input_embeddings().register_forward_hook(
            lambda _m, _i, out: out.detach().requires_grad_(True))
        try:
            yield
        finally:
            handle.remove()

    context = getattr(getattr(model, "config", None), "max_position_embeddings", None)
    return ModelAdapter(model, kind, layers, lambda n, m: replace_module(model, n, m), output, run, leaf_inputs,
                        lambda: norm_weights(model), skipped, context if isinstance(context, int) else None,
                        transformers_blocks(model, names))
