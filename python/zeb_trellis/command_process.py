"""What the ``zeb-trellis`` command sets for its own process.

A library leaves process-wide settings to the program that imports it; the command is that program.  Both
settings here keep what a data limit (``prlimit --data``, which counts every private writable mapping) sees
close to what the command holds: quantising a model is planned to fit such a limit.
"""

from __future__ import annotations

import ctypes
import os
import platform
import sys
from pathlib import Path

COMMAND = "zeb-trellis"
COMMAND_MODULE = "zeb_trellis.cli"

MMAP_THRESHOLD = 4 << 20
"""Blocks of at least this many bytes get mappings of their own, returned to the system when freed."""
_M_MMAP_THRESHOLD = -3   # glibc's mallopt parameter


def launched_as_command() -> bool:
    """Whether this process is the command: its script, or ``python -m zeb_trellis.cli`` (as torchrun starts
    it), told from the interpreter's own command line before the package's imports run."""
    if Path(sys.argv[0]).name == COMMAND:
        return True
    argv = list(getattr(sys, "orig_argv", []))
    return any(a == "-m" and b == COMMAND_MODULE for a, b in zip(argv, argv[1:]))


def before_imports() -> None:
    """For the command, before torch (and with it numpy) loads: numpy's OpenBLAS reserves a buffer of about
    32 MB for every thread it starts, half a gigabyte on 15 cores, although the command's work runs on torch's
    own threads."""
    if launched_as_command():
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def return_freed_blocks() -> bool:
    """glibc's allocator told to map every block of ``MMAP_THRESHOLD`` or more on its own (True where it was).

    Left to itself it raises that threshold to 32 MB as blocks are freed, and the activations and
    temporaries of quantising a block (1 to 32 MB each, made and freed thousands of times) then fragment its
    heap, which keeps gigabytes it no longer uses."""
    if platform.system() != "Linux" or platform.libc_ver()[0] != "glibc":
        return False
    try:
        return bool(ctypes.CDLL(None).mallopt(_M_MMAP_THRESHOLD, MMAP_THRESHOLD))
    except (OSError, AttributeError):
        return False
