"""A walk over a GGUF file's header that checks every count against the bytes left.

The ``gguf`` package trusts the counts it reads (key-value pairs, array lengths,
string lengths, tensor dimensions) and sizes its arrays and views by them, so one
corrupt count in a small file can make it ask for terabytes. This walk reads the
same layout with nothing but ``struct`` and refuses, with a ``ValueError``, any
count the rest of the file cannot hold, before the package sees the file.
"""

from __future__ import annotations

import mmap
import struct
from pathlib import Path
from typing import Union

MAGIC = b"GGUF"
VERSIONS = (2, 3)
MAX_DIMS = 4  # ggml's own limit on a tensor's dimensions

# Value types by their number in the file: the scalar ones by their size in bytes.
_SCALAR_SIZE = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
_STRING = 8
_ARRAY = 9


class _Cursor:
    """Reads little-endian numbers from a byte string, refusing to read past its end."""

    def __init__(self, data: Union[bytes, mmap.mmap], path: Path) -> None:
        self.data, self.pos, self.path = data, 0, path

    def left(self) -> int:
        return len(self.data) - self.pos

    def fail(self, what: str) -> ValueError:
        return ValueError(f"{self.path}: not a readable GGUF file ({what} at byte {self.pos})")

    def take(self, n: int, what: str) -> bytes:
        if n < 0 or n > self.left():
            raise self.fail(f"{what} runs past the end of the file")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self, what: str) -> int:
        return int(struct.unpack("<I", self.take(4, what))[0])

    def u64(self, what: str) -> int:
        return int(struct.unpack("<Q", self.take(8, what))[0])

    def string(self, what: str) -> bytes:
        return self.take(self.u64(f"{what}'s length"), what)


def _skip_value(c: _Cursor, kind: int, what: str) -> None:
    if kind in _SCALAR_SIZE:
        c.take(_SCALAR_SIZE[kind], what)
    elif kind == _STRING:
        c.string(what)
    elif kind == _ARRAY:
        item = c.u32(f"{what}'s item type")
        count = c.u64(f"{what}'s length")
        if item in _SCALAR_SIZE:
            c.take(_SCALAR_SIZE[item] * count, what)
        elif item == _STRING:
            if count * 8 > c.left():  # every string costs at least its 8-byte length
                raise c.fail(f"{what} holds more strings than the file can")
            for _ in range(count):
                c.string(what)
        else:  # arrays of arrays: no model file has them and the reader does not take them
            raise c.fail(f"{what} has items of type {item}")
    else:
        raise c.fail(f"{what} has the unknown type {kind}")


def check_header(path: Path) -> None:
    """Refuses, with a ValueError naming the file, one it cannot read or whose header is cut short or counts
    more than the file holds."""
    path = Path(path)
    try:
        with open(path, "rb") as f:
            if path.stat().st_size == 0:
                raise ValueError(f"{path}: not a readable GGUF file (it is empty)")
            # Mapped rather than read: the header is a small part of a model file.
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                _walk(_Cursor(data, path))
    except OSError as e:
        raise ValueError(f"{path}: not a readable GGUF file ({type(e).__name__}: {e})") from e


def _walk(c: _Cursor) -> None:
    if c.take(4, "the magic") != MAGIC:
        raise c.fail("no GGUF magic")
    version = c.u32("the version")
    if version not in VERSIONS:
        raise c.fail(f"version {version}, not one of {VERSIONS}")
    n_tensors = c.u64("the tensor count")
    n_values = c.u64("the key-value count")
    # A key-value pair takes at least 12 bytes and a tensor's entry at least 24.
    if n_values * 12 + n_tensors * 24 > c.left():
        raise c.fail(f"{n_values} key-value pairs and {n_tensors} tensors do not fit in the file")
    for i in range(n_values):
        key = c.string(f"key {i}").decode("utf-8", "replace")
        _skip_value(c, c.u32(f"the type of {key!r}"), repr(key))
    file_bits = 8 * len(c.data)
    for i in range(n_tensors):
        name = c.string(f"tensor {i}'s name").decode("utf-8", "replace")
        n_dims = c.u32(f"the dimension count of {name!r}")
        if n_dims > MAX_DIMS:
            raise c.fail(f"tensor {name!r} has {n_dims} dimensions")
        elements = 1
        for d in range(n_dims):
            elements *= c.u64(f"dimension {d} of {name!r}")
        # No ggml type stores fewer than one bit a weight: more elements cannot be in the file.
        if elements > file_bits:
            raise c.fail(f"tensor {name!r} has {elements} elements, more than the file holds")
        c.take(12, f"the type and offset of {name!r}")
