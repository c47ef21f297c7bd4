"""The pipeline's default values that its stages' own signatures share with ``run.Settings``, written once.

``run.Settings`` is where a caller reads them; the stages below it take them from here, since they cannot import
``run``, which imports them.
"""

from __future__ import annotations

import inspect

from ..quant import quantize_linear

LR = 2e-3
"""Fine-tuning's starting learning rate, a fraction of each scale per step."""
SENSITIVITY_TOKENS = 8192
"""Calibration tokens on which the output channels' Fisher information (and a budget's sensitivity) is measured."""
DAMP = inspect.signature(quantize_linear).parameters["damp"].default
"""ldlq's damping of the second moment, as a fraction of its mean diagonal: the quantiser's own default."""
