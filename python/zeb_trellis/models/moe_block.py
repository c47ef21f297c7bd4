"""The feed-forward half of a mixture-of-experts decoder layer (GraniteMoE): a linear router scores every
expert for each token, the token goes to its ``top_k`` best, weighted by the softmax of their scores alone,
and the chosen experts' gated MLPs (``down(silu(gate x) * up x)``) are summed with those weights.

The experts come in two forms:

- ``Experts``: one projection module per expert and kind (``w13``: gate and up stacked, (2 * inter, dim),
  gate first; ``w2``: down, (dim, inter)), dense or ``TrellisLinear``.  Each expert runs on the rows routed to
  it, so that a forward hook on one of its projections sees exactly that expert's tokens: the quantisation
  pipeline takes each expert's input statistics from its own tokens that way.  Inside a compiled graph a
  single token takes its experts' weights by index from the stacked dense tensors instead, with no shape that
  depends on the routing.
- ``TrellisMoE`` (the fused operator): what a quantised model runs and saves.  ``pack`` makes it from an
  ``Experts`` whose projections are all quantised (one shared input sign vector a kind); experts at several
  widths make one block a width pair, in a ``TrellisMoEGroups``.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Tuple, Union

import torch
import torch.nn.functional as F
from torch import Tensor, nn

from ..modules import TrellisLinear, TrellisMoE, TrellisMoEGroups

EXPERT_KINDS = ("w13", "w2")
"""The two projections of an expert, in the order it uses them: gate and up stacked, then down."""


def route(logits: Tensor, top_k: int) -> Tuple[Tensor, Tensor]:
    """Each row's ``top_k`` experts (int64 ids, best first) and their weights: the softmax of the chosen
    logits alone (fp32)."""
    top, ids = logits.float().topk(top_k, dim=-1)
    return ids, torch.softmax(top, dim=-1)


class Experts(nn.Module):
    """E experts as one projection module per expert and kind, made by ``make`` from each expert's slice of
    the stacked weights ``w13`` (E, 2 * inter, dim) and ``w2`` (E, dim, inter), which they share."""

    def __init__(self, w13: Tensor, w2: Tensor, make: Callable[[Tensor], nn.Module]) -> None:
        super().__init__()
        self.num_experts, self.hidden_size, self.intermediate_size = w13.shape[0], w13.shape[2], w2.shape[2]
        self.w13 = nn.ModuleList(make(w13[e]) for e in range(self.num_experts))
        self.w2 = nn.ModuleList(make(w2[e]) for e in range(self.num_experts))
        # the stacked weights, for the compiled one-token path; no longer theirs once a projection is replaced
        self._stacked: Optional[Tuple[Tensor, Tensor]] = (w13, w2)

    def set(self, kind: str, e: int, module: nn.Module) -> None:
        """Replaces expert e's projection of ``kind`` (``EXPERT_KINDS``)."""
        getattr(self, kind)[e] = module
        self._stacked = None

    def expert(self, e: int, rows: Tensor) -> Tensor:
        """Expert e's output (n, dim) on its routed rows (n, dim)."""
        gate, up = self.w13[e](rows).float().split(self.intermediate_size, dim=-1)
        return self.w2[e](F.silu(gate) * up).float()

    def forward(self, x: Tensor, ids: Tensor, weights: Tensor) -> Tensor:
        """x (n, dim); ids (n, top_k) and their weights -> (n, dim) fp32."""
        if self._stacked is not None and x.shape[0] == 1 and torch.compiler.is_compiling():
            return self._one_token(x, ids, weights)
        out = torch.zeros(x.shape, dtype=torch.float32)
        # the unit of work is an expert and its rows, in ascending order of experts
        for e in torch.unique(ids).tolist():
            tok, slot = torch.where(ids == e)
            out.index_add_(0, tok, self.expert(e, x[tok]) * weights[tok, slot, None])
        return out

    def _one_token(self, x: Tensor, ids: Tensor, weights: Tensor) -> Tensor:
        w13, w2 = self._stacked
        h = torch.einsum("kih,h->ki", w13[ids[0]].float(), x[0].float())
        gate, up = h.split(self.intermediate_size, dim=-1)
        z = torch.einsum("khi,ki->kh", w2[ids[0]].float(), F.silu(gate) * up)
        return (weights[0][:, None] * z).sum(0, keepdim=True)


def pack(experts: Experts, where: str) -> Union[TrellisMoE, TrellisMoEGroups]:
    """The fused block of experts whose projections are all ``TrellisLinear`` layers of one stage, no bias, and
    one input sign vector and block tables per kind; ``ValueError`` naming ``where`` and what differs otherwise.
    Experts at one width pair (gate/up, down) make one ``TrellisMoE``; at several, one a pair, in a
    ``TrellisMoEGroups``."""
    for kind in EXPERT_KINDS:
        layers = list(getattr(experts, kind))
        first = layers[0]
        for e, layer in enumerate(layers):
            problem = None
            if not isinstance(layer, TrellisLinear):
                problem = f"is a {type(layer).__name__}, not a quantised layer"
            elif layer.trellis_packed2 is not None or layer.bias is not None:
                problem = "has a second stage or a bias, which the fused experts do not take"
            elif not (torch.equal(layer.sv, first.sv) and torch.equal(layer.blocks_n_meta, first.blocks_n_meta)
                      and torch.equal(layer.blocks_m_meta, first.blocks_m_meta)):
                problem = "has another input sign vector or block tables than expert 0 (the experts share them)"
            if problem is not None:
                raise ValueError(f"{where}: expert {e}'s {kind} {problem}")
    widths: Dict[Tuple[int, int], List[int]] = {}
    for e in range(experts.num_experts):
        widths.setdefault((experts.w13[e].bits, experts.w2[e].bits), []).append(e)
    blocks = [_fused(experts, ids) for ids in widths.values()]
    return blocks[0] if len(blocks) == 1 else TrellisMoEGroups(blocks, list(widths.values()))


def _fused(experts: Experts, ids: List[int]) -> TrellisMoE:
    """The experts ``ids`` (of one width pair) as one fused block."""
    fields = {}
    for kind in EXPERT_KINDS:
        layers = [getattr(experts, kind)[e] for e in ids]
        first = layers[0]
        fields[kind] = (torch.stack([m.trellis_packed for m in layers]), torch.stack([m.su for m in layers]),
                        first.sv, torch.tensor([m.wscale for m in layers], dtype=torch.float32),
                        first.blocks_n_meta, first.blocks_m_meta)
    (p13, su13, sv13, s13, n13, m13), (p2, su2, sv2, s2, n2, m2) = fields["w13"], fields["w2"]
    return TrellisMoE.from_packed(p13, su13, sv13, s13, p2, su2, sv2, s2, blocks_n_w13_meta=n13,
                                  blocks_m_w13_meta=m13, blocks_n_w2_meta=n2, blocks_m_w2_meta=m2, activation="silu")


class MoE(nn.Module):
    """Router (dense, fp32) and experts (``Experts``, ``TrellisMoE`` or ``TrellisMoEGroups``) of one decoder
    layer: (B, T, dim) -> (B, T, dim) fp32."""

    def __init__(self, router: Tensor, experts: Union[Experts, TrellisMoE, TrellisMoEGroups], top_k: int) -> None:
        super().__init__()
        self.router = nn.Linear(router.shape[1], router.shape[0], bias=False)
        self.router.weight = nn.Parameter(router.detach().float().contiguous(), requires_grad=False)
        self.experts = experts
        self.top_k = top_k

    def forward(self, h: Tensor) -> Tensor:
        flat = h.reshape(-1, h.shape[-1]).float()
        ids, weights = route(self.router(flat), self.top_k)
        return self.experts(flat, ids, weights).float().reshape(h.shape)


__all__ = ["EXPERT_KINDS", "Experts", "MoE", "pack", "route"]
