"""CPU kernels for bitshift-trellis (3INST) quantised weights.

The compiled module ``zeb_trellis._C_cpu`` holds the operators; torch must be
imported first so that its libraries (and its OpenMP runtime) are loaded.

Importing the package also registers the operators as torch custom operators
(``torch.ops.zeb_trellis.*``, see ``zeb_trellis.ops``) and provides
``torch.nn`` modules around the fused ones (``TrellisLinear``, ``TrellisMoE``)
and readable names for the instruction-set tier controls (``zeb_trellis.tiers``).

The core is this package's top level: ``ops`` (torch operators), ``modules``
(``TrellisLinear``, ``TrellisMoE``), ``quant`` (the quantiser) and ``tiers``.
Above it, each layer built on those below: ``formats`` (what is written to
disk), ``pipeline`` (quantising any model), ``integrations.transformers``
(the same inside transformers' models), ``models`` (real models: reading,
running, generating), ``serve`` (the OpenAI-compatible server) and the
programs, ``cli`` (the ``zeb-trellis`` command) and ``bench``.
"""

__version__ = "0.1.0"   # the same as pyproject.toml's (a test compares them)

from .command_process import before_imports as _before_imports

_before_imports()   # the command's own process settings, before torch loads (nothing for a library user)

import torch  # noqa: E402,F401  (loads libtorch and torch's OpenMP runtime)

from . import _C_cpu
from . import ops
from .modules import ACTIVATIONS, TrellisLinear, TrellisMoE, hadamard_blocks
from .tiers import (TIERS, active_isa, available_isas, isa_available, kernel_supported, set_decode_variant,
                    set_isa)

__all__ = ["__version__", "_C_cpu", "ops", "TrellisLinear", "TrellisMoE", "hadamard_blocks", "ACTIVATIONS", "TIERS",
           "active_isa", "isa_available", "available_isas", "set_isa", "set_decode_variant", "kernel_supported"]

# transformers' from_pretrained knows the "zeb_trellis" method as soon as this package is imported; the hook
# imports nothing of transformers (nor of the layers above the core) until transformers itself is imported.
from .integrations.transformers.hook import install as _install_transformers_hook

_install_transformers_hook()
