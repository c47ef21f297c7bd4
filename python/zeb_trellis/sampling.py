"""Drawing one index a row from non-negative weights, by inverting their cumulative sum at a uniform number."""

from __future__ import annotations

import torch
from torch import Tensor


def draw_by_mass(weights: Tensor, u: Tensor) -> Tensor:
    """The index of each row of ``weights`` (rows, n) whose cumulative sum first exceeds ``u`` (rows, 1; uniform
    in [0, 1)) times the row's total: index j with probability weights[j] / total, an index of weight zero never.

    One pass over the row and a binary search: ``torch.multinomial`` draws an exponential number for every
    entry, several times the cost on a vocabulary-wide row."""
    mass = torch.cumsum(weights, -1)
    return torch.searchsorted(mass, u * mass[:, -1:], right=True).clamp_(max=weights.shape[-1] - 1)[:, 0]
