"""Fused linear layer: sign vector, Hadamard blocks, packed product (one or two stages), Hadamard blocks,
sign vector."""

import functools
import os
import re
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C, available_tiers, batch_limit_children

one_stage = C.zeb_fused_linear_trellis_3inst_cpu
two_stage = C.zeb_fused_linear_trellis_3inst_rvq2_cpu
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Hadamard block tables by width (some leave elements uncovered, which is allowed).
BLOCKS = {
    32: [(0, 16), (16, 16)],
    64: [(0, 64)],
    96: [(0, 64), (64, 32)],
    128: [(0, 64), (64, 64)],
    192: [(0, 128), (128, 32)],
    256: [(0, 256)],
}
WSCALE, INV_RS2 = 0.0625, -0.3


@functools.lru_cache(maxsize=None)
def layer(m, n, R1, R2=None, seed=0):
    """A random layer of m outputs and n inputs: tensors for the call and float64 pieces for the reference."""
    rng = np.random.default_rng([m, n, R1, R2 or 0, seed])
    p1 = ref.random_packed(rng, m, n, R1)
    p2 = ref.random_packed(rng, m, n, R2) if R2 else None
    return SimpleNamespace(
        m=m, n=n,
        p1=torch.from_numpy(p1), W1=ref.decompress(p1, m, n, R1),
        p2=None if p2 is None else torch.from_numpy(p2),
        W2=None if p2 is None else ref.decompress(p2, m, n, R2),
        sv=torch.from_numpy(rng.choice([-1.0, 1.0], n).astype(np.float32)),
        su=torch.from_numpy(rng.choice([-1.0, 1.0], m).astype(np.float32)),
        blocks_n=BLOCKS[n], blocks_m=BLOCKS[m],
    )


def inputs(B, n, seed=1):
    return torch.randn(B, n, generator=torch.Generator().manual_seed(seed))


def kwargs(L, x, two=None):
    """Arguments of the two-stage entry (two=True/False) or of the one-stage entry (two=None)."""
    kw = dict(x=x, sv=L.sv, su=L.su, trellis_packed=L.p1,
              blocks_n_meta=torch.from_numpy(ref.meta_table(L.blocks_n)),
              blocks_m_meta=torch.from_numpy(ref.meta_table(L.blocks_m)),
              wscale=WSCALE, in_features=L.n, out_features=L.m, n_pad=L.n, m_pad=L.m)
    if two is not None:
        kw["trellis_packed2"] = L.p2 if two else torch.empty(0, 32, dtype=torch.int16)
        kw["inv_resid_scale2"] = INV_RS2 if two else 0.0
    return kw


def call(kw):
    return (two_stage if "trellis_packed2" in kw else one_stage)(**kw)


def expected(L, x, two):
    return ref.fused_linear(x.double().numpy(), L.sv.numpy(), L.su.numpy(), L.W1,
                            ref.meta_table(L.blocks_n), ref.meta_table(L.blocks_m), WSCALE,
                            W2=L.W2 if two else None, inv_rs2=INV_RS2 if two else 0.0)


def rel_err(y, want):
    return float(np.abs(y.double().numpy() - want).max() / np.abs(want).max())


def run_layer(m, n, R1, R2, B, seed=1):
    L = layer(m, n, R1, R2)
    x = inputs(B, n, seed)
    y = call(kwargs(L, x, two=bool(R2)))
    assert y.shape == (B, m) and y.dtype == torch.float32 and y.is_contiguous()
    return y, expected(L, x, bool(R2))


# (m, n, R1, R2): R2 None means the one-stage entry.
LAYERS = [
    (64, 128, 2, None),
    (96, 128, 3, None),
    (32, 256, 4, None),
    (64, 128, 2, 1),
    (96, 192, 4, 2),
    (128, 64, 3, 4),
    (256, 128, 2, 3),
]
# 1: matrix-vector, 2..8: matrix-matrix, 9 and more: dense.
BATCHES = [1, 2, 5, 8, 9, 13]


@pytest.mark.parametrize("tier", available_tiers(), indirect=True)
@pytest.mark.parametrize("B", BATCHES)
@pytest.mark.parametrize("m,n,R1,R2", LAYERS)
def test_matches_reference(tier, m, n, R1, R2, B):
    y, want = run_layer(m, n, R1, R2, B)
    assert rel_err(y, want) < 1e-5


@pytest.mark.parametrize("tier", available_tiers(), indirect=True)
@pytest.mark.parametrize("m,n,R1,R2", LAYERS)
def test_paths_agree(tier, m, n, R1, R2):
    L = layer(m, n, R1, R2)
    x = inputs(13, n, seed=2)
    two = bool(R2)
    dense = call(kwargs(L, x, two))
    for rows in (slice(4, 5), slice(0, 2), slice(3, 11)):
        part = call(kwargs(L, x[rows], two))
        torch.testing.assert_close(part, dense[rows], rtol=0, atol=2e-6 * float(dense.abs().max()))


@pytest.mark.parametrize("B", [1, 4, 12])
def test_empty_second_stage_equals_one_stage(B):
    L = layer(64, 128, 2)
    x = inputs(B, 128)
    assert torch.equal(call(kwargs(L, x, two=False)), call(kwargs(L, x)))


@pytest.mark.parametrize("B", [1, 4, 12])
def test_nan_second_scale_with_second_matrix_accepted(B):
    L = layer(64, 128, 2, 2)
    kw = kwargs(L, inputs(B, 128), two=True)
    kw["inv_resid_scale2"] = float("nan")
    y = call(kw)
    assert y.shape == (B, 64) and torch.isnan(y).all()


def test_second_scale_formed_in_double_on_every_path():
    """wscale * inv_resid_scale2 is one double product: 0 * 1e300 is a zero second stage (not 0 * inf in
    float) and 1e-30 * 1e30 a unit one, whatever path the batch takes."""
    L = layer(64, 128, 2, 2)
    for ws, inv in [(0.0, 1e300), (1e-30, 1e30)]:
        for B in (1, 4, 12):
            kw = kwargs(L, inputs(B, 128), two=True)
            kw.update(wscale=ws, inv_resid_scale2=inv)
            y = call(kw).double().numpy()
            want = ref.fused_linear(kw["x"].double().numpy(), L.sv.numpy(), L.su.numpy(), L.W1,
                                    ref.meta_table(L.blocks_n), ref.meta_table(L.blocks_m), ws,
                                    W2=L.W2, inv_rs2=inv)
            assert np.isfinite(y).all(), (ws, B)
            np.testing.assert_allclose(y, want, rtol=0, atol=2e-6 * max(np.abs(want).max(), 1e-30))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64, torch.int32])
@pytest.mark.parametrize("B", [1, 4, 12])
def test_other_input_dtypes_give_fp32(dtype, B):
    L = layer(64, 128, 2, 1)
    x = (inputs(B, 128) * 4).to(dtype)
    y = call(kwargs(L, x, two=True))
    assert y.dtype == torch.float32
    assert torch.equal(y, call(kwargs(L, x.float(), two=True)))
    assert rel_err(y, expected(L, x.float(), True)) < 1e-5


@pytest.mark.parametrize("B", [1, 4, 12])
def test_sign_vector_shapes_and_integer_types(B):
    L = layer(96, 128, 3, 2)
    x = inputs(B, 128)
    base = call(kwargs(L, x, two=True))
    variants = [
        (L.sv.reshape(1, -1), L.su.reshape(1, -1)),
        (L.sv.reshape(-1, 1), L.su.reshape(-1, 1)),
        (L.sv.to(torch.int64), L.su.to(torch.int32).reshape(1, -1)),
        (L.sv.to(torch.int8).reshape(-1, 1), L.su.to(torch.float16)),
    ]
    for sv, su in variants:
        kw = kwargs(L, x, two=True)
        kw.update(sv=sv, su=su)
        assert torch.equal(call(kw), base)


@pytest.mark.parametrize("B", [1, 4, 12])
def test_inputs_never_modified(B):
    L = layer(64, 128, 2, 2)
    kw = kwargs(L, inputs(B, 128) * 3, two=True)
    before = {k: v.clone() for k, v in kw.items() if isinstance(v, torch.Tensor)}
    call(kw)
    for k, v in before.items():
        assert torch.equal(kw[k], v), k


def test_noncontiguous_arguments():
    L = layer(64, 128, 2, 2)
    x = inputs(128, 3).t()  # (3, 128), not contiguous
    kw = kwargs(L, x, two=True)
    want = call(dict(kw, x=x.contiguous()))
    kw.update(trellis_packed=L.p1.t().contiguous().t(), trellis_packed2=L.p2.t().contiguous().t(),
              blocks_n_meta=kw["blocks_n_meta"].t().contiguous().t())
    assert torch.equal(call(kw), want)


# ---- refusals ----

def unpadded(n_pad, n, m_pad, m):
    return re.escape(f"trellis layers are unpadded; got n_pad {n_pad} != in {n} or m_pad {m_pad} != out {m}")


def half_configured(state, scale):
    return re.escape(f"trellis RVQ stage 2 is half-configured: packed2 is {state} but inv_resid_scale2 = {scale}. "
                     "Refusing rather than silently decoding stage 1 only.")


def gemm_limit(B):
    return re.escape(f"fused CPU GEMM handles B <= 8 (got {B}): call it with at most 8 rows; the fused layers "
                     "send larger batches to the wide product (ZEB_TRELLIS_CPU_BATCH_MAX at most 8)")


def meta(rows, dtype=torch.int32):
    return torch.tensor(rows, dtype=dtype)


META_MSG = re.escape("meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}")
GOOD_N_META = torch.from_numpy(ref.meta_table(BLOCKS[128]))
I16 = torch.int16

# Changes to a good two-stage call (m=64, n=128, R1=R2=2, B=2) and the message each must raise.
BAD = [
    ("x-1d", dict(x=torch.ones(128)), re.escape("x must be a CPU (B, in) tensor")),
    ("x-3d", dict(x=torch.ones(1, 2, 128)), re.escape("x must be a CPU (B, in) tensor")),
    ("x-not-cpu", dict(x=torch.ones(2, 128, device="meta")), re.escape("x must be a CPU (B, in) tensor")),
    ("n_pad", dict(n_pad=192), unpadded(192, 128, 64, 64)),
    ("m_pad", dict(m_pad=96), unpadded(128, 128, 96, 64)),
    ("unpadded-4096", dict(in_features=4000, n_pad=4096, out_features=4096, m_pad=4096),
     unpadded(4096, 4000, 4096, 4096)),
    ("unpadded-before-sv", dict(n_pad=192, sv=torch.ones(5)), unpadded(192, 128, 64, 64)),
    ("sv-size", dict(sv=torch.ones(127)), re.escape("sv/su size mismatch")),
    ("su-size", dict(su=torch.ones(1, 65)), re.escape("sv/su size mismatch")),
    ("stage2-absent", dict(trellis_packed2=torch.empty(0, 32, dtype=I16), inv_resid_scale2=0.5),
     half_configured("absent", 0.5)),
    ("stage2-present", dict(inv_resid_scale2=0.0), half_configured("present", 0)),
    ("stage2-before-width", dict(inv_resid_scale2=0.0, x=torch.ones(2, 64)), half_configured("present", 0)),
    ("x-width", dict(x=torch.ones(2, 64)), re.escape("x must be (B, in_features): got width 64 for in_features 128")),
    ("x-width-1", dict(x=torch.ones(2, 1)), re.escape("x must be (B, in_features): got width 1 for in_features 128")),
    ("x-width-0rows", dict(x=torch.ones(0, 256)),
     re.escape("x must be (B, in_features): got width 256 for in_features 128")),
    ("n-meta-int64", dict(blocks_n_meta=GOOD_N_META.long()), META_MSG),
    ("n-meta-3-columns", dict(blocks_n_meta=GOOD_N_META[:, :3].contiguous()), META_MSG),
    ("n-meta-1d", dict(blocks_n_meta=GOOD_N_META.reshape(-1)), META_MSG),
    ("n-meta-not-cpu", dict(blocks_n_meta=torch.zeros(1, 4, dtype=torch.int32, device="meta")), META_MSG),
    ("m-meta-int64", dict(blocks_m_meta=meta([[0, 64, 6, 0]], torch.int64)), META_MSG),
    ("n-meta-negative-offset", dict(blocks_n_meta=meta([[0, 64, 6, 0], [-64, 64, 6, 0]])),
     re.escape("blocks_n_meta: block 1 (offset -64, size 64) does not fit in a row of 128 elements")),
    ("n-meta-bs-3", dict(blocks_n_meta=meta([[0, 3, 0, 0]])),
     re.escape("blocks_n_meta: block 0 has size 3, which is not a power of two")),
    ("n-meta-bs-0", dict(blocks_n_meta=meta([[0, 0, 0, 0]])),
     re.escape("blocks_n_meta: block 0 has size 0, which is not a power of two")),
    ("n-meta-past-end", dict(blocks_n_meta=meta([[64, 128, 7, 0]])),
     re.escape("blocks_n_meta: block 0 (offset 64, size 128) does not fit in a row of 128 elements")),
    ("m-meta-past-end", dict(blocks_m_meta=meta([[0, 128, 7, 0]])),
     re.escape("blocks_m_meta: block 0 (offset 0, size 128) does not fit in a row of 64 elements")),
    ("m-meta-bs-0", dict(blocks_m_meta=meta([[0, 32, 5, 0], [32, 0, 0, 0]])),
     re.escape("blocks_m_meta: block 1 has size 0, which is not a power of two")),
    ("n-meta-before-m-meta", dict(blocks_n_meta=meta([[0, 3, 0, 0]]), blocks_m_meta=meta([[0, 3, 0, 0]])),
     re.escape("blocks_n_meta: block 0 has size 3, which is not a power of two")),
    ("batch-0", dict(x=torch.ones(0, 128)), gemm_limit(0)),
]

# Changes to the packed matrices, refused on every path.
PACKED_BAD = [
    ("stage1-R1", dict(trellis_packed=torch.zeros(32, 16, dtype=I16)),
     re.escape("trellis CPU kernel supports R (bits/weight) 2-4, got 1")),
    ("stage1-R5", dict(trellis_packed=torch.zeros(32, 80, dtype=I16)),
     re.escape("trellis CPU kernel supports R (bits/weight) 2-4, got 5 (trellis_packed is [32, 80], expected "
               "[(m/16)*(k/16), 16*R]: a transposed tensor?)")),
    ("stage2-R5", dict(trellis_packed2=torch.zeros(32, 80, dtype=I16)),
     re.escape("trellis CPU kernel supports R (bits/weight) 1-4, got 5 (trellis_packed is [32, 80], expected "
               "[(m/16)*(k/16), 16*R]: a transposed tensor?)")),
    ("stage1-odd-columns", dict(trellis_packed=torch.zeros(32, 40, dtype=I16)),
     re.escape("trellis_packed columns must be a multiple of 16")),
    ("stage1-1d", dict(trellis_packed=torch.zeros(32 * 32, dtype=I16)),
     re.escape("trellis_packed must be 2-D [(m/16)*(k/16), 16*R]")),
    ("stage1-tiles", dict(trellis_packed=torch.zeros(31, 32, dtype=I16)),
     re.escape("trellis_packed rows 31 != (m/16)*(k/16)")),
    ("stage2-tiles", dict(trellis_packed2=torch.zeros(64, 32, dtype=I16)),
     re.escape("trellis_packed rows 64 != (m/16)*(k/16)")),
    ("stage1-int32", dict(trellis_packed=torch.zeros(32, 32, dtype=torch.int32)),
     re.escape("trellis_packed must be int16")),
    ("stage2-not-cpu", dict(trellis_packed2=torch.zeros(32, 32, dtype=I16, device="meta")),
     re.escape("trellis_packed must be a CPU tensor")),
    ("shape-rule", dict(out_features=48, m_pad=48, su=torch.ones(48), blocks_m_meta=meta([[0, 16, 4, 0]]),
                        trellis_packed=torch.zeros(24, 32, dtype=I16), trellis_packed2=torch.zeros(24, 32, dtype=I16)),
     re.escape("CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (48, 128)")),
]


def refused(change, msg, B):
    L = layer(64, 128, 2, 2)
    x = inputs(B, 128)
    kw = kwargs(L, x, two=True)
    kw.update(change)
    before = kw["x"].clone() if kw["x"].device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=f"^(?:{msg})$"):
        call(kw)
    if before is not None:
        assert torch.equal(kw["x"], before)


@pytest.mark.parametrize("name,change,msg", BAD, ids=[c[0] for c in BAD])
def test_refused(name, change, msg):
    refused(change, msg, B=2)


@pytest.mark.parametrize("B", [1, 2, 12])
@pytest.mark.parametrize("name,change,msg", PACKED_BAD, ids=[c[0] for c in PACKED_BAD])
def test_packed_refused_on_every_path(name, change, msg, B):
    refused(change, msg, B)


@pytest.mark.parametrize("B", [1, 2, 12])
def test_one_stage_entry_refuses_one_bit_first_stage(B):
    L = layer(64, 128, 2)
    kw = kwargs(L, inputs(B, 128))
    kw["trellis_packed"] = torch.zeros(32, 16, dtype=I16)
    with pytest.raises(RuntimeError, match=re.escape("trellis CPU kernel supports R (bits/weight) 2-4, got 1") + "$"):
        call(kw)


# ---- the batch limit, fixed per process: each setting in a fresh interpreter ----

def batch_report(batches):
    """Runs a two-stage layer (one-bit second stage) for each batch size; error text or relative error per size."""
    out = {}
    for B in batches:
        try:
            y, want = run_layer(64, 128, 3, 1, B, seed=B)
            out[B] = {"rel": rel_err(y, want)}
        except RuntimeError as e:
            out[B] = {"error": str(e)}
    return out


LIMIT_BATCHES = [1, 2, 8, 9, 12, 16, 17]
CHILD = (f"import json, sys; sys.path.insert(0, {TESTS_DIR!r}); import test_fused_linear as t; "
         f"print(json.dumps(t.batch_report({LIMIT_BATCHES!r})))")


@pytest.fixture(scope="module", autouse=True)
def limit_children():
    """The children of each setting of ZEB_TRELLIS_CPU_BATCH_MAX, started when the module's first test starts."""
    yield from batch_limit_children(CHILD, (None, "1", "16"))


@pytest.fixture(scope="module")
def limit_reports(limit_children):
    return limit_children()


@pytest.mark.parametrize("setting,refused_batches", [
    (None, []),   # default 8: 1 matrix-vector, 2..8 matrix-matrix, 9+ dense
    ("1", []),    # 1 matrix-vector, 2+ dense
    ("16", [9, 12, 16]),  # 2..16 go to the matrix-matrix operator, which holds 8 rows at most
])
def test_batch_limit(limit_reports, setting, refused_batches):
    report = limit_reports[setting]
    for B in LIMIT_BATCHES:
        if B in refused_batches:
            assert re.fullmatch(gemm_limit(B), report[B].get("error", "")), (B, report[B])
        else:
            assert "error" not in report[B] and report[B]["rel"] < 1e-5, (B, report[B])
