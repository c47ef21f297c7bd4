"""The bit budget's sensitivity measured on a model: what its tests compare the KL rise of real noise with."""

from typing import Dict, Sequence

from zeb_trellis.pipeline.adapter import ModelAdapter
from zeb_trellis.pipeline.budget import sensitivity_from
from zeb_trellis.pipeline.fisher import output_fisher


def sensitivity(adapter: ModelAdapter, ids: Sequence[int], window: int = 256, seed: int = 0,
                progress: bool = False) -> Dict[str, float]:
    """``budget.sensitivity_from`` of the (unquantised) model, its output Fisher information measured over
    ``ids`` in windows of ``window``."""
    return sensitivity_from(adapter, output_fisher(adapter, ids, window, seed, progress))
