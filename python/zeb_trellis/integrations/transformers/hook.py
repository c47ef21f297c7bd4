"""Registers the "zeb_trellis" quantisation method with transformers, without importing transformers.

Importing transformers' quantizer registry takes seconds, and most uses of this package never need it: the
registration waits until the registry is imported (by ``from_pretrained``'s module, whatever the order of
the user's imports), then runs right after it.
"""

from __future__ import annotations

import importlib.abc
import sys
from importlib.util import find_spec
from typing import Any

REGISTRY = "transformers.quantizers.auto"


def _register() -> None:
    # here, not at the top: transformers is optional and heavy, and until it is imported the hook imports
    # nothing above the core
    from transformers.quantizers.auto import AUTO_QUANTIZER_MAPPING

    from ...formats.folder import QUANT_METHOD

    if QUANT_METHOD not in AUTO_QUANTIZER_MAPPING:
        from . import quantizer  # noqa: F401  (its classes register themselves)


class _RegisterAfterImport(importlib.abc.MetaPathFinder):
    """Finds the registry's module with the other finders and registers once it has run."""

    def find_spec(self, name: str, path: Any, target: Any = None) -> Any:
        if name != REGISTRY:
            return None
        sys.meta_path.remove(self)
        found = find_spec(name)
        if found is None or found.loader is None or not hasattr(found.loader, "exec_module"):
            return found
        run = found.loader.exec_module

        def exec_module(module: Any) -> None:
            run(module)
            _register()

        found.loader.exec_module = exec_module  # type: ignore[method-assign]
        return found


def install() -> None:
    if REGISTRY in sys.modules:
        _register()
    elif not any(isinstance(f, _RegisterAfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _RegisterAfterImport())
