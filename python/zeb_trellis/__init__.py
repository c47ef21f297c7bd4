"""CPU kernels for bitshift-trellis (3INST) quantised weights.

The compiled module ``zeb_trellis._C_cpu`` holds the operators; torch must be
imported first so that its libraries (and its OpenMP runtime) are loaded.
"""

import torch  # noqa: F401  (loads libtorch and torch's OpenMP runtime)

from . import _C_cpu

__all__ = ["_C_cpu"]
