"""Quantised layers' packed words moved out of a process's private memory while a model is quantised.

A model quantised block by block holds every finished block's packed words until the folder is written:
for SmolLM2-1.7B at R = 4 that is 0.8 GB of private memory by the last block, and more than one block's
working set.  ``PackedFiles`` writes each finished block's packed words to a file of its own and puts back
read-only views of the file's mapping in their place (``mapped.MappedFile``): they are the page cache's from
then on, read when the model runs or is saved, and not counted against the process's data limit.  The
words are the same bits; a view must never be written (the package never writes packed words).
"""

from __future__ import annotations

import os
from typing import Dict, Mapping, Union

from safetensors.torch import save_file
from torch import Tensor, nn

from ..modules import TrellisLinear
from .mapped import MappedFile

PACKED = ("trellis_packed", "trellis_packed2")


class PackedFiles:
    """Called with a block's layers by name: their ``TrellisLinear`` layers' packed words go to a file of the
    block's own in ``folder`` (which must exist and outlive the layers' use of the words) and are mapped back."""

    def __init__(self, folder: Union[str, os.PathLike]) -> None:
        self.folder = os.fspath(folder)
        self.count = 0

    def __call__(self, layers: Mapping[str, nn.Module]) -> None:
        words: Dict[str, Tensor] = {}
        for name, layer in layers.items():
            if isinstance(layer, TrellisLinear):
                for attr in PACKED:
                    t = getattr(layer, attr)
                    if t is not None and t.numel():
                        words[f"{name}.{attr}"] = t.detach().contiguous()
        if not words:
            return
        path = os.path.join(self.folder, f"block-{self.count}.safetensors")
        self.count += 1
        save_file(words, path)
        mapped = MappedFile(path)
        for key in words:
            name, attr = key.rsplit(".", 1)
            setattr(layers[name], attr, mapped.tensor(key))
