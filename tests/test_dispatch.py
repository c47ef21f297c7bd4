"""Tier dispatch, the module registry and the process-wide settings."""

import pytest

from conftest import C, TIERS, run_python

REGISTRY = [
    "zeb_decompress_trellis_3inst_cpu", "zeb_trellis_3inst_lut_cpu", "zeb_trellis_cpu_kernel_supported",
    "zeb_fused_moe_trellis_3inst_cpu", "zeb_cpu_active_isa", "zeb_cpu_isa_available", "zeb_cpu_set_isa",
    "zeb_decode_matvec_trellis_3inst_cpu", "zeb_blockdiag_fht_cpu", "zeb_decode_matmul_trellis_3inst_cpu",
    "zeb_fused_linear_trellis_3inst_cpu", "zeb_fused_linear_trellis_3inst_rvq2_cpu", "zeb_cpu_set_decode_variant",
]


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def cpu_has(tier):
    f = cpu_flags()
    need = {"scalar": set(), "avx2": {"avx2", "fma", "f16c"}, "avx512": {"avx512f", "avx512bw", "avx512vl"},
            "avx512fp16": {"avx512f", "avx512bw", "avx512vl", "avx512_fp16"}}[tier]
    return need <= f


def test_registry_in_order():
    assert [n for n in vars(C) if n.startswith("zeb_")] == REGISTRY


@pytest.mark.parametrize("m,k,ok", [(32, 64, True), (4096, 4160, True), (0, 64, False), (32, 0, False),
                                    (-32, 64, False), (48, 64, False), (32, 96, False)])
def test_kernel_supported(m, k, ok):
    assert C.zeb_trellis_cpu_kernel_supported(m, k) is ok


def test_isa_available_follows_the_cpu():
    assert {t: C.zeb_cpu_isa_available(t) for t in TIERS} == {t: cpu_has(t) for t in TIERS}
    assert C.zeb_cpu_isa_available("scalar")
    for name in ("auto", "AVX2", "", "scalar\0"):
        assert C.zeb_cpu_isa_available(name) is False


def test_set_isa_by_name():
    previous = C.zeb_cpu_active_isa()
    try:
        for t in TIERS:
            if C.zeb_cpu_isa_available(t):
                C.zeb_cpu_set_isa(t)
                assert C.zeb_cpu_active_isa() == t
            else:
                with pytest.raises(RuntimeError, match=f"^zeb CPU isa tier unavailable: {t}$"):
                    C.zeb_cpu_set_isa(t)
        C.zeb_cpu_set_isa("scalar")
        with pytest.raises(RuntimeError, match=r"^unknown zeb CPU isa tier: AVX2 \(want scalar\|avx2\|avx512\|avx512fp16\|auto\)$"):
            C.zeb_cpu_set_isa("AVX2")
        assert C.zeb_cpu_active_isa() == "scalar"   # a failed request leaves the tier alone
        C.zeb_cpu_set_isa("auto")
        assert C.zeb_cpu_active_isa() == [t for t in reversed(TIERS) if C.zeb_cpu_isa_available(t)][0]
        with pytest.raises(TypeError):
            C.zeb_cpu_set_isa(3)
    finally:
        C.zeb_cpu_set_isa(previous)


def test_decode_variant_setter():
    for v in ("lut", "arith", "auto"):
        C.zeb_cpu_set_decode_variant(v)
    with pytest.raises(RuntimeError, match=r"^unknown decode variant: LUT \(want auto\|arith\|lut\)$"):
        C.zeb_cpu_set_decode_variant("LUT")
    with pytest.raises(RuntimeError, match=r"^unknown decode variant:  \(want auto\|arith\|lut\)$"):
        C.zeb_cpu_set_decode_variant("")


# ---- environment variables, read once per process: fresh interpreters ----

PROBE = """
import torch, zeb_trellis
C = zeb_trellis._C_cpu
p = torch.zeros(8, 32, dtype=torch.int16)
for _ in range(2):
    try:
        C.zeb_decode_matvec_trellis_3inst_cpu(torch.ones(64), p, 32, 64)
        print("ok", C.zeb_cpu_active_isa())
    except RuntimeError as e:
        print("error", e)
C.zeb_cpu_set_isa("scalar")
C.zeb_decode_matvec_trellis_3inst_cpu(torch.ones(64), p, 32, 64)
print("after", C.zeb_cpu_active_isa())
"""


def best_tier():
    return [t for t in reversed(TIERS) if C.zeb_cpu_isa_available(t)][0]


@pytest.mark.parametrize("value", [None, "", "auto"])
def test_env_isa_automatic(value):
    out = run_python(PROBE, ZEB_CPU_ISA=value)
    assert out.stdout.split("\n")[:2] == [f"ok {best_tier()}"] * 2, out.stderr


@pytest.mark.parametrize("tier", TIERS)
def test_env_isa_forced(tier):
    out = run_python(PROBE, ZEB_CPU_ISA=tier).stdout.split("\n")
    if C.zeb_cpu_isa_available(tier):
        assert out[:2] == [f"ok {tier}"] * 2
    else:
        assert out[:2] == [f"error zeb CPU isa tier unavailable: {tier}"] * 2
    assert out[2] == "after scalar"


def test_env_isa_unknown_fails_every_call_until_set():
    out = run_python(PROBE, ZEB_CPU_ISA="AVX2").stdout.split("\n")
    assert out[:3] == ["error unknown zeb CPU isa tier: AVX2 (want scalar|avx2|avx512|avx512fp16|auto)"] * 2 + ["after scalar"]


def test_env_isa_ignored_after_explicit_choice():
    code = "import zeb_trellis; C = zeb_trellis._C_cpu; C.zeb_cpu_set_isa('scalar'); print(C.zeb_cpu_active_isa())"
    assert run_python(code, ZEB_CPU_ISA="nonsense").stdout.strip() == "scalar"


# The configured batch limit is visible through the fused layer's path choice:
# batches up to the limit go to the matrix-matrix operator, which refuses more
# than 8 rows and gives every row the bits of the one-row layer (the same
# additions in the same order); larger ones take the wide product, whose
# order differs, so its results are close to those bits but not equal.
BATCH_PROBE = """
import os, torch, zeb_trellis
C = zeb_trellis._C_cpu
torch.manual_seed(0)
n = m = 64
meta = torch.tensor([[0, 64, 6, 0]], dtype=torch.int32)
packed = torch.randint(-32768, 32767, (16, 32), dtype=torch.int16)
sv, su = torch.ones(n), torch.ones(m)
def layer(rows):
    return C.zeb_fused_linear_trellis_3inst_cpu(rows, sv, su, packed, meta, meta, 0.5, n, m, n, m)
x = torch.randn(32, n)
one_by_one = torch.cat([layer(x[i:i + 1]) for i in range(32)])
os.environ["ZEB_TRELLIS_CPU_BATCH_MAX"] = "3"   # too late: the limit is fixed at first use
for B in range(2, 21):
    try:
        y = layer(x[:B])
        close = torch.allclose(y, one_by_one[:B], rtol=1e-5, atol=1e-5)
        print(B, "same" if torch.equal(y, one_by_one[:B]) else "close" if close else "far")
    except RuntimeError as e:
        print(B, "refused" if f"(got {B})" in str(e) else e)
"""


def batch_paths(value):
    out = run_python(BATCH_PROBE, ZEB_TRELLIS_CPU_BATCH_MAX=value)
    assert out.returncode == 0, out.stderr
    return dict(line.split(" ", 1) for line in out.stdout.strip().split("\n"))


def expected_paths(limit):
    return {str(B): ("close" if B > limit else "refused" if B > 8 else "same") for B in range(2, 21)}


@pytest.mark.parametrize("value,limit", [(None, 8), ("16", 16), ("12abc", 12), ("0", 1), ("-3", 1), ("abc", 1), ("", 1)])
def test_env_batch_max(value, limit):
    assert batch_paths(value) == expected_paths(limit)
