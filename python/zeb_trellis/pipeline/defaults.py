"""The pipeline's default values that its stages' own signatures share with ``run.Settings``, written once.

``run.Settings`` is where a caller reads them; the stages below it take them from here, since they cannot import
``run``, which imports them.
"""

from __future__ import annotations

LR = 2e-3
"""Fine-tuning's starting learning rate, a fraction of each scale per step."""
SENSITIVITY_TOKENS = 8192
"""Calibration tokens on which the output channels' Fisher information (and a budget's sensitivity) is measured."""
