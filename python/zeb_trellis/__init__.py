"""CPU kernels for bitshift-trellis (3INST) quantised weights.

The compiled module ``zeb_trellis._C_cpu`` holds the operators; torch must be
imported first so that its libraries (and its OpenMP runtime) are loaded.

Importing the package also registers the operators as torch custom operators
(``torch.ops.zeb_trellis.*``, see ``zeb_trellis.ops``) and provides
``torch.nn`` modules around the fused ones (``TrellisLinear``, ``TrellisMoE``)
and readable names for the instruction-set tier controls (``zeb_trellis.tiers``).

The library is this package's top level: ``ops`` (torch operators),
``modules`` (``TrellisLinear``, ``TrellisMoE``), ``quant`` (the quantiser),
``model_io`` (the quantised-model file), ``tiers`` and ``bench``.  Real models
live in ``zeb_trellis.models``, which builds on the library and is never
imported by it.
"""

__version__ = "0.1.0"   # the same as pyproject.toml's (a test compares them)

import torch  # noqa: F401  (loads libtorch and torch's OpenMP runtime)

from . import _C_cpu
from . import ops
from .modules import ACTIVATIONS, TrellisLinear, TrellisMoE, hadamard_blocks
from .tiers import (TIERS, active_isa, available_isas, isa_available, kernel_supported, set_decode_variant,
                    set_isa)

__all__ = ["__version__", "_C_cpu", "ops", "TrellisLinear", "TrellisMoE", "hadamard_blocks", "ACTIVATIONS", "TIERS",
           "active_isa", "isa_available", "available_isas", "set_isa", "set_decode_variant", "kernel_supported"]

from . import transformers_hook as _transformers_hook

_transformers_hook.install()
