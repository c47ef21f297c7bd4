"""The decode step in C++ (``torch.classes.zeb_trellis.DecodeStep``), built from a ``Decoder``'s own tensors.

One call runs B tokens (the next one, or the next one and up to seven drafted
ones at the positions after it; or, with ``rows``, the next token of each of B
sequences in cache slots of their own) through every layer and the output
head in one parallel region, and writes their keys and values into the decoder's own
cache, so a prefill by the Python model and steps by this one share it.  Each
row's logits have the bits they would have as the only row of a call.

It takes decoders whose projections are all ``TrellisLinear`` layers, or whose
layers of experts are ``TrellisMoE`` blocks (routed on the step's own rows; a
row's experts run its rows through the matrix kernels, so a row still has the
bits it has alone), and whose head is fp32 (without a bias) or ``Int8Head``;
``unsupported`` says why it does not take another.  A decoder split over processes by layers
(``pipeline``) runs its own stage natively from the hidden state the stage
before broadcast, and every process the head, with the bits of one process.
"""

from __future__ import annotations

from typing import Optional

import torch
from torch import Tensor, nn

from ..formats.trellis_file import MOE_TENSORS
from ..modules import ACTIVATIONS, TrellisLinear, TrellisMoE, TrellisMoEGroups
from .decoder import ATTENTION_PROJECTIONS, PROJECTIONS, Block, Decoder, Int8Head, Linear16
from .layer_split import stage_broadcast

MAX_ROWS = 8
"""The most tokens one call takes."""
MAX_EXPERTS, MAX_TOP_K = 1024, 16
"""The most experts a layer of the native step has, and the most a token goes to."""


def unsupported(decoder: Decoder) -> Optional[str]:
    """Why the native step cannot run this decoder, or None when it can."""
    if decoder.max_seq == 0 or decoder.pages is None:
        return "no key/value cache set up yet (setup_cache)"
    for i, block in enumerate(decoder.layers):
        moe = getattr(block, "moe", None)
        if moe is None:
            continue
        ex = moe.experts
        if not isinstance(ex, (TrellisMoE, TrellisMoEGroups)):
            return f"layer {i}'s experts are not quantised (a fused TrellisMoE)"
        if getattr(ex, "first_expert", 0) != 0 or ex.activation_type != ACTIVATIONS["silu"]:
            return f"layer {i}'s experts are a shard, or not SiLU-gated"
        if ex.num_experts > MAX_EXPERTS or moe.top_k > MAX_TOP_K:
            return (f"layer {i} routes a token to {moe.top_k} of {ex.num_experts} experts (the native step: at most "
                    f"{MAX_TOP_K} of {MAX_EXPERTS})")
    for name, layer in decoder.linear_layers():
        if not isinstance(layer, TrellisLinear):
            return f"{name} is a {type(layer).__name__}, not a quantised layer"
    dtype = next((b.cache.k.dtype for b in decoder.layers if isinstance(b, Block)), torch.float32)
    if dtype not in (torch.float32, torch.bfloat16):
        return f"its key/value cache is {str(dtype).replace('torch.', '')} (the native step stores fp32 or bf16)"
    head = decoder.head
    if not (isinstance(head, Int8Head) or (isinstance(head, (nn.Linear, Linear16)) and head.bias is None)):
        return f"its head is a {type(head).__name__}"
    return None


class NativeStep:
    """``step(tokens, pos)``: logits (B, vocab) of the int64 tokens (B,) at positions pos .. pos + B - 1."""

    def __init__(self, decoder: Decoder) -> None:
        reason = unsupported(decoder)
        if reason is not None:
            raise ValueError(f"the native decode step cannot run this decoder: {reason}")
        cfg = decoder.cfg
        step = torch.classes.zeb_trellis.DecodeStep(
            cfg.vocab_size, cfg.dim, cfg.n_heads, cfg.n_kv_heads, cfg.head_dim, cfg.ffn_dim, float(cfg.norm_eps),
            decoder.embed if decoder.embed.dtype == torch.bfloat16 else decoder.embed.float(), decoder.norm.weight,
            decoder.rope_cos, decoder.rope_sin)
        blocks = [block for block in decoder.layers if isinstance(block, Block)]   # this process's, when split
        for i, block in enumerate(blocks):
            step.add_layer(block.attn_norm.weight, block.ffn_norm.weight, block.cache.k, block.cache.v, block.rope)
            if block.moe is not None:
                ex = block.moe.experts
                if isinstance(ex, TrellisMoEGroups):   # one fused block a width pair, each with its experts
                    step.set_expert_groups(i, block.moe.router.weight, [torch.tensor(ids) for ids in ex.experts],
                                           *([getattr(b, t) for b in ex.blocks] for t in MOE_TENSORS),
                                           block.moe.top_k)
                else:
                    step.set_experts(i, block.moe.router.weight, *(getattr(ex, t) for t in MOE_TENSORS),
                                     block.moe.top_k)
            for p in ATTENTION_PROJECTIONS if block.moe is not None else PROJECTIONS:
                lin = getattr(block, p)
                step.set_projection(i, p, lin.trellis_packed, lin.trellis_packed2, lin.sv, lin.su, lin.blocks_n_meta,
                                    lin.blocks_m_meta, lin.wscale, lin.inv_resid_scale2, lin.bias)
        if cfg.scaled:
            step.set_scales(cfg.embedding_scale, cfg.attention_scale or 0.0, cfg.residual_scale, cfg.logit_scale)
        step.set_page_table(decoder.pages.table)   # held: the pages slots take later are seen by every call
        head = decoder.head
        if isinstance(head, Int8Head):
            step.set_head(head.weight_int8, head.scale_f32)
        else:
            step.set_head(head.weight.float(), None)
        self.head = head
        self.max_seq = decoder.max_seq
        self.pages = decoder.pages
        self.dim = cfg.dim
        # split by layers: (the process that runs it, its group's name, whether it is this process) a stage
        self.stages = [(h.src, h.group_name, isinstance(decoder.layers[end], Block))
                       for end, h in sorted(decoder.handoffs.items())]
        self._step = step

    def rows(self, tokens: Tensor, positions: Tensor, slots: Tensor) -> Tensor:
        """Logits (B, vocab) of B sequences of their own: the int64 token tokens[b] at position positions[b] of
        the sequence in cache slot slots[b] (of the ``batch`` the decoder's cache holds), each row with the bits
        it has alone."""
        return self._staged(lambda hidden, through, logits: self._step.forward_rows_hidden(
            tokens, hidden, positions, slots, through, logits), tokens.shape[0])

    def __call__(self, tokens: Tensor, pos: int) -> Tensor:
        """The tokens at positions pos .. pos + B - 1 of the sequence in cache slot 0."""
        return self._staged(lambda hidden, through, logits: self._step.forward_hidden(
            tokens, hidden, pos, through, logits), tokens.shape[0])

    def _staged(self, run, rows: int) -> Tensor:
        """``run(hidden, through_layers, logits)`` over the whole model, or stage by stage when it is split by
        layers: this process's stage from the hidden state the stage before broadcast (from the tokens in the
        first), then the head."""
        if not self.stages:
            return run(None, True, True)
        hidden: Optional[Tensor] = None
        for src, group_name, mine in self.stages:
            hidden = run(hidden, True, False) if mine else torch.empty(rows, self.dim)
            hidden = stage_broadcast(hidden, src, group_name)
        return run(hidden, False, True)
