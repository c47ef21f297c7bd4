"""Tensors of a safetensors file mapped read-only, so that a model's weights take no private memory.

``safetensors.safe_open`` maps a file copy-on-write: its pages are shared until written, but a writable
private mapping counts in full against a process's data limit (``prlimit --data``), so a 3 GB file opened
that way is 3 GB of it before a byte is read.  Here the file is mapped read-only: its pages are the page
cache's, loaded as they are read and dropped under memory pressure.  Matrices of at least ``MAP_FROM`` bytes
are views of the mapping and must never be written (the memory is read-only: a write would fault); vectors
(norms, scales, biases: what fine-tuning moves) and small tables are copied.

The header is untrusted: every entry is checked against the file's size and its dtype and shape before a
tensor is made of it, and what is wrong is a ``ValueError`` naming the file.
"""

from __future__ import annotations

import json
import math
import mmap
import os
import struct
import warnings
from typing import Callable, Dict, List, Optional, Tuple, Union

import torch
from torch import Tensor

DTYPES = {"F64": torch.float64, "F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16,
          "I64": torch.int64, "I32": torch.int32, "I16": torch.int16, "I8": torch.int8, "U8": torch.uint8,
          "BOOL": torch.bool}
MAP_FROM = 1 << 16
"""Matrices this large or larger are views of the mapping; smaller ones, and vectors, are copied out of it."""
MAX_HEADER = 100 << 20


class MappedFile:
    """A safetensors file mapped read-only: ``names``, ``metadata`` and ``tensor(name)``."""

    def __init__(self, path: Union[str, os.PathLike]) -> None:
        self.path = os.fspath(path)
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                self._map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else None
        except (OSError, ValueError) as e:
            raise ValueError(f"{self.path}: not a readable safetensors file ({e})") from e
        if self._map is None or size < 8:
            raise ValueError(f"{self.path}: not a safetensors file (too short for a header)")
        (n,) = struct.unpack("<Q", self._map[:8])
        if n > min(MAX_HEADER, size - 8):
            raise ValueError(f"{self.path}: not a safetensors file (a header of {n} bytes in {size})")
        try:
            header = json.loads(self._map[8:8 + n].decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise ValueError(f"{self.path}: not a safetensors file (its header is not JSON: {e})") from e
        if not isinstance(header, dict):
            raise ValueError(f"{self.path}: not a safetensors file (its header is not an object)")
        meta = header.pop("__metadata__", None) or {}
        if not isinstance(meta, dict) or not all(isinstance(v, str) for v in meta.values()):
            raise ValueError(f"{self.path}: the header's __metadata__ is not an object of strings")
        self.metadata: Dict[str, str] = meta
        self._start = 8 + n
        self._entries: Dict[str, Tuple[torch.dtype, List[int], int, int]] = {}
        for name, entry in header.items():
            self._entries[name] = self._checked(name, entry, size - self._start)
        # the tensors cover the data exactly, one after another, as the format has them: bytes no entry claims
        # (an entry lost from the header) or two entries claim are a corrupt file
        end = self._start
        for _, _, at, nbytes in sorted(self._entries.values(), key=lambda e: (e[2], e[3])):
            if at != end:
                raise ValueError(f"{self.path}: not a safetensors file (its tensors do not cover the data exactly)")
            end = at + nbytes
        if end != size:
            raise ValueError(f"{self.path}: not a safetensors file (its tensors do not cover the data exactly)")
        self.names: List[str] = list(self._entries)

    def _checked(self, name: str, entry: object, room: int) -> Tuple[torch.dtype, List[int], int, int]:
        def bad(why: str) -> ValueError:
            return ValueError(f"{self.path}: tensor {name!r}: {why}")

        if not isinstance(entry, dict):
            raise bad("its header entry is not an object")
        dtype = DTYPES.get(entry.get("dtype"))  # type: ignore[arg-type]
        if dtype is None:
            raise bad(f"unsupported dtype {entry.get('dtype')!r}")
        shape, offsets = entry.get("shape"), entry.get("data_offsets")
        if not isinstance(shape, list) or not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0
                                                  for d in shape):
            raise bad(f"shape {shape!r} is not a list of sizes")
        if not (isinstance(offsets, list) and len(offsets) == 2 and
                all(isinstance(o, int) and not isinstance(o, bool) for o in offsets)):
            raise bad(f"data_offsets {offsets!r} are not two integers")
        begin, end = offsets
        nbytes = math.prod(shape) * torch.empty((), dtype=dtype).element_size()
        if not 0 <= begin <= end <= room or end - begin != nbytes:
            raise bad(f"data_offsets {offsets} do not hold {nbytes} bytes within the file's {room}")
        return dtype, shape, self._start + begin, nbytes

    def tensor(self, name: str) -> Tensor:
        """The tensor ``name``: a read-only view of the file for a matrix of ``MAP_FROM`` bytes or more (when its
        elements are aligned), else a copy."""
        dtype, shape, at, nbytes = self._entries[name]
        if nbytes == 0:
            return torch.empty(shape, dtype=dtype)
        itemsize = nbytes // math.prod(shape)
        with warnings.catch_warnings():
            # the tensor is read-only memory; the package never writes a mapped weight
            warnings.filterwarnings("ignore", message="The given buffer is not writable")
            view = torch.frombuffer(self._map, dtype=dtype, count=nbytes // itemsize, offset=at).view(shape)
        return view if len(shape) >= 2 and nbytes >= MAP_FROM and at % itemsize == 0 else view.clone()


def map_tensors(path: Union[str, os.PathLike], keep: Optional[Callable[[str], bool]] = None) -> Dict[str, Tensor]:
    """Every tensor of a safetensors file (those whose names ``keep`` keeps) in its stored dtype, mapped as
    ``MappedFile`` says."""
    f = MappedFile(path)
    return {n: f.tensor(n) for n in f.names if keep is None or keep(n)}
