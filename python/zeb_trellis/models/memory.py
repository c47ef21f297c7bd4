"""How much memory this process may still take, and what a key/value cache needs of it.

A cache is allocated whole when a generation or a server starts; one that does
not fit must be refused then, with its size, rather than end in an allocator's
traceback (or in the machine swapping).  What the process may take is the least
of the machine's ``MemAvailable``, the room left under a lower ``RLIMIT_DATA``
and the room left in a memory-limited cgroup (v2 or v1).
"""

from __future__ import annotations

import errno
import os
import resource
from pathlib import Path
from typing import List, Optional, Tuple

import torch

CACHE_SHARE = 0.8
"""The share of the memory left that a key/value cache may take: the rest is for what runs beside it (the
prompt's activations and attention scores, the native step's scratch, the allocator's slack)."""


def out_of_memory(e: BaseException) -> bool:
    """Whether ``e`` says that the memory this process may take ran out (a data limit, a cgroup): torch's
    allocator, Python's, or the system refusing a mapping (ENOMEM, as safetensors reports it too).  A reason to
    ask for less or give more, never a fault of what was being read."""
    if isinstance(e, MemoryError) or (isinstance(e, OSError) and e.errno == errno.ENOMEM):
        return True
    text = str(e)
    return "can't allocate memory" in text or os.strerror(errno.ENOMEM) in text


def meminfo_available() -> Optional[int]:
    """The machine's ``MemAvailable`` in bytes, or None where it cannot be read."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _status_bytes(field: str) -> Optional[int]:
    """A ``kB`` field of /proc/self/status in bytes."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def rlimit_room() -> Optional[int]:
    """What ``RLIMIT_DATA`` (which counts every private writable mapping, so every tensor) still allows this
    process, or None without a limit."""
    soft = resource.getrlimit(resource.RLIMIT_DATA)[0]
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    return max(0, soft - (_status_bytes("VmData") or 0))


def _read_int(path: Path) -> Optional[int]:
    try:
        text = path.read_text().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None   # "max": no limit


def _cgroup_rooms() -> List[int]:
    """The room left in this process's memory cgroup and in each of its parents that has a limit."""
    rooms: List[int] = []
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return rooms
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            base, limit, usage = Path("/sys/fs/cgroup"), "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            base, limit, usage = Path("/sys/fs/cgroup/memory"), "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        node = base / path.lstrip("/")
        while True:
            cap, used = _read_int(node / limit), _read_int(node / usage)
            # v1 writes "no limit" as a huge number rather than "max"
            if cap is not None and used is not None and cap < 1 << 60:
                rooms.append(max(0, cap - used))
            if node == base or base not in node.parents:
                break
            node = node.parent
    return rooms


def memory_room() -> Tuple[Optional[int], str]:
    """(the bytes this process may still take, what limits it): the least of MemAvailable, the room under
    RLIMIT_DATA and the room in its memory cgroups; (None, "") where none of them can be read."""
    known = [(r, name) for r, name in [(meminfo_available(), "MemAvailable"), (rlimit_room(), "RLIMIT_DATA"),
                                       *((r, "the memory cgroup") for r in _cgroup_rooms())] if r is not None]
    return min(known) if known else (None, "")


def cache_budget() -> Optional[int]:
    """The bytes a key/value cache may take now (``CACHE_SHARE`` of ``memory_room``), or None when unknown."""
    room = memory_room()[0]
    return None if room is None else int(room * CACHE_SHARE)


def bytes_per_position(n_layers: int, n_kv_heads: int, head_dim: int, dtype: torch.dtype) -> int:
    """A position's keys and values in every layer."""
    return 2 * n_layers * n_kv_heads * head_dim * torch.empty((), dtype=dtype).element_size()


def cache_bytes(n_layers: int, n_kv_heads: int, head_dim: int, positions: int, dtype: torch.dtype) -> int:
    """The bytes of a key/value cache of ``positions`` positions (every slot's, or every page's, together)."""
    return positions * bytes_per_position(n_layers, n_kv_heads, head_dim, dtype)


def size_text(n: float) -> str:
    """Bytes for a person: 1.5 GiB, 300 MiB, 12 KiB."""
    for unit, scale in (("GiB", 2 ** 30), ("MiB", 2 ** 20), ("KiB", 2 ** 10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{int(n)} bytes"
