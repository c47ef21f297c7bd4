"""The page table of a key/value cache: which pages of the pool hold each slot's positions.

The cache of every layer is a pool of pages of ``page_size`` positions; a slot
(one sequence) holds the pages of its positions, in order, in its row of
``table`` (-1 past the last one), the same pages in every layer.  A slot takes
pages as its sequence grows (``reserve``) and gives them back when it ends
(``release``), so a server's slots share one pool and each costs what its
sequence uses.  A contiguous cache is the case of one page of the whole length
per slot, fixed.
"""

from __future__ import annotations

from typing import List, Tuple

import torch
from torch import Tensor


class PageTable:
    """Pages of ``page_size`` positions, ``pages`` of them, shared by ``slots`` sequences of at most ``max_seq``
    positions each."""

    def __init__(self, pages: int, page_size: int, slots: int, max_seq: int) -> None:
        if min(pages, page_size, slots, max_seq) < 1:
            raise ValueError(f"a key/value cache needs at least one page, slot and position, got {pages} pages of "
                             f"{page_size} positions for {slots} slots of {max_seq}")
        self.pages, self.page_size, self.slots, self.max_seq = pages, page_size, slots, max_seq
        self.table = torch.full((slots, -(-max_seq // page_size)), -1, dtype=torch.long)
        self.held = [0] * slots
        self.fixed = False
        self._free: List[int] = list(range(pages))[::-1]

    @classmethod
    def contiguous(cls, slots: int, max_seq: int) -> "PageTable":
        """Slot s is page s, of max_seq positions: the contiguous (slots, kv heads, max_seq, head_dim) cache."""
        t = cls(slots, max_seq, slots, max_seq)
        t.table[:, 0] = torch.arange(slots)
        t.held = [1] * slots
        t._free = []
        t.fixed = True
        return t

    @property
    def free_pages(self) -> int:
        return len(self._free)

    def pages_for(self, positions: int) -> int:
        """The pages that hold positions 0 .. positions - 1."""
        return -(-positions // self.page_size)

    def reserve(self, slot: int, positions: int) -> bool:
        """Makes slot hold the pages of its positions 0 .. positions - 1 (taking what it lacks); False, taking
        nothing, when the pool has too few pages left."""
        if not 0 <= positions <= self.max_seq:
            raise ValueError(f"{positions} positions do not fit a slot of {self.max_seq}")
        lack = self.pages_for(positions) - self.held[slot]
        if lack <= 0:
            return True
        if lack > len(self._free):
            return False
        for j in range(self.held[slot], self.held[slot] + lack):
            self.table[slot, j] = self._free.pop()
        self.held[slot] += lack
        return True

    def release(self, slot: int) -> None:
        """Slot's sequence has ended: its pages go back to the pool (a fixed table keeps them)."""
        if self.fixed:
            return
        self._free.extend(int(p) for p in self.table[slot, :self.held[slot]].flip(0))
        self.table[slot] = -1
        self.held[slot] = 0

    def locate(self, slot: int, pos: Tensor) -> Tuple[Tensor, Tensor]:
        """(pages, offsets in them) of the positions pos (1-D) of slot; ValueError where slot holds no page."""
        index = pos // self.page_size
        if int(pos.min()) < 0 or int(index.max()) >= self.held[slot]:
            raise ValueError(f"slot {slot} holds {self.held[slot] * self.page_size} positions, not position "
                             f"{int(pos.max())} (reserve its pages first)")
        return self.table[slot, index], pos % self.page_size
