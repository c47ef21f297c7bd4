"""The instruction-set tier controls under readable names.

Every tier decodes every weight to the same value; switching changes speed,
not the decoded weights.
"""

from . import _C_cpu

TIERS = ("scalar", "avx2", "avx512", "avx512fp16")
"""The instruction-set tiers, slowest first; every tier decodes every weight to the same value."""


def active_isa() -> str:
    """The tier the operators use now (choosing it on first use: ``ZEB_CPU_ISA`` or the best available)."""
    return _C_cpu.zeb_cpu_active_isa()


def isa_available(name: str) -> bool:
    """Whether tier ``name`` (one of ``TIERS``) runs on this CPU and operating system."""
    return _C_cpu.zeb_cpu_isa_available(name)


def available_isas() -> "list[str]":
    """The tiers available here, slowest first."""
    return [t for t in TIERS if isa_available(t)]


def set_isa(name: str) -> None:
    """Selects a tier for every later operator call: one of ``TIERS``, or ``"auto"`` for the best available.

    Raises RuntimeError for an unknown or unavailable tier.
    """
    _C_cpu.zeb_cpu_set_isa(name)


def set_decode_variant(variant: str) -> None:
    """How the vector tiers decode weights: ``"auto"``, ``"arith"`` (arithmetic) or ``"lut"`` (table).

    Every variant gives the same values.  Raises RuntimeError for any other string.
    """
    _C_cpu.zeb_cpu_set_decode_variant(variant)


INT64_MAX = 2 ** 63 - 1


def kernel_supported(m: int, k: int) -> bool:
    """Whether an m x k matrix fits the kernels: m > 0, k > 0, m % 32 == 0 and k % 64 == 0.  A width past 64 bits
    (a file's metadata may say anything) fits none, rather than overflowing the kernels' sizes."""
    if not (0 < m <= INT64_MAX and 0 < k <= INT64_MAX):
        return False
    return _C_cpu.zeb_trellis_cpu_kernel_supported(m, k)
