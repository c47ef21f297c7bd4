"""The project's decoder as the quantisation pipeline sees it."""

from __future__ import annotations

import contextlib
from typing import List, Optional, Tuple

import torch
from torch import Tensor, nn

from ..pipeline.adapter import BlockStack, ModelAdapter
from .decoder import ATTENTION_PROJECTIONS, PROJECTION_GROUPS, Block, Decoder, RMSNorm
from .moe_block import EXPERT_KINDS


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
                        leaf_inputs, norms, {}, model.cfg.context, _block_stack(model), model.expert_groups())


def _block_stack(model: Decoder) -> Optional[BlockStack]:
    """The decoder's layers as blocks (None when some run in another process).  A layer of experts groups its
    experts' projections by kind (gate and up, then down), as the fused block shares their input sign
    vectors."""
    if not all(isinstance(b, Block) for b in model.layers):
        return None

    def run(i: int, x: Tensor) -> Tensor:
        T = x.shape[1]
        model.cache_for_one_row(T)   # sizes the rotary and mask tables; the cache itself is not used
        return model.layers[i].forward_window(x, model.rope_cos[:T], model.rope_sin[:T],
                                              model.causal[:T, :T][None, None])

    def groups(i: int) -> List[List[str]]:
        if model.layers[i].moe is None:
            return [[f"layers.{i}.{p}" for p in group] for group in PROJECTION_GROUPS]
        experts = [p for p, _ in model.layers[i].projections()[len(ATTENTION_PROJECTIONS):]]
        return [[f"layers.{i}.{p}" for p in group] for group in PROJECTION_GROUPS[:2]] + \
            [[f"layers.{i}.{p}" for p in experts if p.endswith("." + kind)] for kind in EXPERT_KINDS]

    def norms(i: int) -> List[Tensor]:
        return [model.layers[i].attn_norm.weight, model.layers[i].ffn_norm.weight]

    def head(x: Tensor) -> Tensor:
        return model.scale_logits(model.head(model.norm(x)))

    def routers(i: int) -> List[nn.Linear]:
        return [] if model.layers[i].moe is None else [model.layers[i].moe.router]

    return BlockStack(len(model.layers), model.embed_tokens, run, groups, norms, head,
                      routers if model.has_experts else None)

