"""Trellis operators: decompress, matrix-vector and matrix-matrix products."""

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C, available_tiers, tier_params

decompress = C.zeb_decompress_trellis_3inst_cpu
matvec = C.zeb_decode_matvec_trellis_3inst_cpu
matmul = C.zeb_decode_matmul_trellis_3inst_cpu

SHAPES = [(32, 64), (64, 128), (96, 4160), (128, 2048)]
LUT = ref.decode_3inst(np.arange(65536))


def packed_tensor(rng, m, k, R):
    return torch.from_numpy(ref.random_packed(rng, m, k, R))


def bits(t):
    return t.contiguous().view(torch.int32) if t.dtype == torch.float32 else t.contiguous().view(torch.int16)


# ---- the layout, checked on words whose states are known by hand ----

# Group words g[i] = i: states j = 0..7 of (lane 0, slot 0), (lane 31, slot 0), (lane 0, slot 3).
TEST_VECTORS = {
    1: ([2, 4, 8, 16, 32, 64, 129, 258], [15872, 31744, 63488, 61440, 57344, 49152, 32768, 1], [0] * 8),
    2: ([0, 0, 0, 0, 0, 0, 0, 1], [124, 496, 1984, 7936, 31744, 61440, 49152, 0],
        [3, 12, 48, 192, 768, 3072, 12288, 49153]),
    3: ([256, 2048, 16384, 0, 0, 3, 28, 224], [47872, 55301, 49198, 372, 2976, 23808, 59396, 16416],
        [5, 40, 320, 2560, 20480, 32768, 0, 1]),
    4: ([1, 16, 256, 4096, 0, 0, 0, 0], [249, 3984, 63744, 36879, 248, 3968, 63488, 32768],
        [7, 112, 1792, 28672, 6, 96, 1536, 24576]),
}


def lane_positions(lane, slot):
    """Matrix (row, col) of states j = 0..7 of a lane of group (0, 0)."""
    submi, subki = slot % 2, slot // 2
    rho, gamma = lane >> 2, 2 * (lane & 3)
    tile = [(rho, gamma), (rho, gamma + 1), (rho + 8, gamma), (rho + 8, gamma + 1),
            (rho, gamma + 8), (rho, gamma + 9), (rho + 8, gamma + 8), (rho + 8, gamma + 9)]
    return [(16 * submi + r, 16 * subki + c) for r, c in tile]


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_group_test_vectors(tier, R):
    words = np.arange(2 * 64 * R).astype(np.uint16).view(np.int16).reshape(8, 16 * R)
    W = decompress(torch.from_numpy(words), 32, 64, allow_r1=True).float().numpy()
    for (lane, slot), states in zip([(0, 0), (31, 0), (0, 3)], TEST_VECTORS[R]):
        got = [W[r, c] for r, c in lane_positions(lane, slot)]
        np.testing.assert_array_equal(got, LUT[states])


def test_r2_worked_examples():
    rng = np.random.default_rng(1)
    words = ref.random_packed(rng, 32, 64, 2)
    g = words.reshape(-1).view(np.uint16).astype(np.int64)
    W = decompress(torch.from_numpy(words), 32, 64).float().numpy()
    expect = {
        (0, 0): g[0],
        (0, 1): ((g[0] << 2) | (g[4] >> 14)) & 0xFFFF,
        (8, 9): ((g[0] << 14) | (g[4] >> 2)) & 0xFFFF,
        (16, 0): g[1], (0, 16): g[2], (16, 16): g[3],
        (15, 15): ((g[124] << 14) | (g[0] >> 2)) & 0xFFFF,   # wraps to the start of the stream
    }
    for (r, c), state in expect.items():
        assert W[r, c] == LUT[state], (r, c)


def test_r4_state_zero_is_the_second_word():
    words = np.zeros((8, 64), dtype=np.int16)
    words[0, 1] = 0x1234
    W = decompress(torch.from_numpy(words), 32, 64).float().numpy()
    assert W[0, 0] == LUT[0x1234]


def test_all_zero_words_decode_to_state_zero():
    W = decompress(torch.zeros(4 * 8, 32, dtype=torch.int16), 64, 128)
    assert torch.all(W.view(torch.int16) == 0x3A25)


# ---- kernels against the reference, on every tier ----

@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_decompress_matches_reference(tier, R):
    rng = np.random.default_rng(R)
    for m, k in SHAPES:
        p = ref.random_packed(rng, m, k, R)
        W = decompress(torch.from_numpy(p), m, k, allow_r1=True)
        assert W.dtype == torch.float16 and W.shape == (m, k)
        np.testing.assert_array_equal(W.float().numpy().view(np.uint32), ref.decompress(p, m, k, R).view(np.uint32))


def assert_close_to_reference(y, expect):
    scale = np.abs(expect).max()
    np.testing.assert_allclose(y.numpy().astype(np.float64), expect, rtol=0, atol=2e-6 * scale)


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_products_match_reference(tier, R):
    rng = np.random.default_rng(10 + R)
    for m, k in SHAPES:
        p = ref.random_packed(rng, m, k, R)
        W = ref.decompress(p, m, k, R).astype(np.float64)
        pt = torch.from_numpy(p)
        x = torch.randn(8, k, generator=torch.Generator().manual_seed(R))
        out = torch.zeros(m)
        y = matvec(x[0], pt, m, k, 0.75, out, accum=(R == 1))
        assert y is out
        assert_close_to_reference(y, 0.75 * W @ x[0].double().numpy())
        for B in (1, 3, 8):
            yb = matmul(x[:B], pt, m, k, wscale=0.75, out=torch.zeros(B, m), accum=True)
            assert_close_to_reference(yb, 0.75 * x[:B].double().numpy() @ W.T)


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("R", [2, 3, 4])
def test_batch_rows_equal_matvec_bit_for_bit(tier, R):
    """Every row of a batch of every size (each size may take its own kernel) has the matvec's bits."""
    rng = np.random.default_rng(20 + R)
    m, k = 96, 4160
    pt = packed_tensor(rng, m, k, R)
    x = torch.randn(8, k)
    single = [bits(matvec(x[b], pt, m, k, 1.5)) for b in range(8)]
    for B in range(1, 9):
        yb = matmul(x[:B], pt, m, k, 1.5)
        for b in range(B):
            assert torch.equal(bits(yb[b]), single[b]), (B, b)


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
def test_accumulate_and_overwrite(tier):
    rng = np.random.default_rng(3)
    m, k = 64, 128
    pt = packed_tensor(rng, m, k, 2)
    x = torch.randn(k)
    y0 = torch.randn(m)
    out = y0.clone()
    fresh = matvec(x, pt, m, k, 0.5)
    res = matvec(x, pt, m, k, 0.5, out, True)
    assert res is out
    assert torch.equal(out, y0 + fresh)            # v is rounded before it is added
    matvec(x, pt, m, k, 0.5, out, False)
    matvec(x, pt, m, k, 0.5, out=out, accum=False)
    assert torch.equal(out, fresh)                 # overwrite, twice, does not add
    outb = torch.full((2, m), 3.0)
    matmul(x.repeat(2, 1), pt, m, k, 0.5, outb, True)
    assert torch.equal(outb, 3.0 + fresh.repeat(2, 1))


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
def test_same_bits_with_one_and_two_threads(tier, threads):
    rng = np.random.default_rng(4)
    m, k = 256, 2048
    pt = packed_tensor(rng, m, k, 3)
    x = torch.randn(8, k)
    threads(1)
    one = (matvec(x[0], pt, m, k), matmul(x, pt, m, k))
    threads(2)
    two = (matvec(x[0], pt, m, k), matmul(x, pt, m, k))
    assert all(torch.equal(bits(a), bits(b)) for a, b in zip(one, two))


def test_tiers_agree():
    """Decoded weights agree on every tier; the vector tiers also agree on every product bit, on both sides of
    the width up to which a matrix-vector product keeps its lined-up inputs in memory (4096)."""
    tiers = available_tiers()
    rng = np.random.default_rng(5)
    previous = C.zeb_cpu_active_isa()
    try:
        for R, k in [(1, 4160), (2, 4160), (3, 4160), (4, 4160), (2, 4096), (3, 1088), (4, 4096)]:
            m = 96
            pt = packed_tensor(rng, m, k, R)
            x = torch.randn(8, k)
            results = {}
            for t in tiers:
                C.zeb_cpu_set_isa(t)
                for variant in ("auto", "arith", "lut"):
                    C.zeb_cpu_set_decode_variant(variant)
                    results[t, variant] = (decompress(pt, m, k, True), matvec(x[0], pt, m, k, 1.0, torch.zeros(m), True),
                                           matmul(x, pt, m, k, 1.0, torch.zeros(8, m), True))
            base = results["scalar", "auto"][0]
            for key, (W, yv, ym) in results.items():
                assert torch.equal(bits(W), bits(base)), key
            vector = [key for key in results if key[0] != "scalar"]
            for key in vector:
                for a, b in zip(results[key][1:], results[vector[0]][1:]):
                    assert torch.equal(bits(a), bits(b)), (key, vector[0])
    finally:
        C.zeb_cpu_set_isa(previous)
        C.zeb_cpu_set_decode_variant("auto")


# ---- refusals: each checked before anything is written ----

def good_args(R=2, m=64, k=128):
    rng = np.random.default_rng(6)
    return dict(packed=packed_tensor(rng, m, k, R), m=m, k=k)


SHAPE_MSG = r"CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got \(48, 64\)"

BAD_PACKED = [
    # (packed columns / rows, m, k, message)
    (dict(cols=40), "trellis_packed columns must be a multiple of 16"),
    (dict(cols=80), r"trellis CPU kernel supports R \(bits/weight\) 2-4, got 5"),
    (dict(cols=8), r"trellis CPU kernel supports R \(bits/weight\) 2-4, got 0"),
    (dict(cols=16), r"trellis CPU kernel supports R \(bits/weight\) 2-4, got 1"),
    (dict(m=48, k=64), SHAPE_MSG),
    (dict(m=0, k=64), r"got \(0, 64\)"),
    (dict(m=32, k=96), r"got \(32, 96\)"),
    (dict(rows=7), "trellis_packed rows 7 != \\(m/16\\)\\*\\(k/16\\)"),
    (dict(dim=3), r"trellis_packed must be 2-D \[\(m/16\)\*\(k/16\), 16\*R\]"),
]


def make_packed(cols=32, rows=None, dim=2, m=32, k=64):
    rows = (m // 16) * (k // 16) if rows is None else rows
    t = torch.zeros(rows, cols, dtype=torch.int16)
    return (t.unsqueeze(0) if dim == 3 else t), m, k


@pytest.mark.parametrize("case,msg", BAD_PACKED)
def test_bad_packed_refused_by_every_operator(case, msg):
    packed, m, k = make_packed(**case)
    with pytest.raises(RuntimeError, match=msg):
        decompress(packed, m, k)
    out = torch.full((m if m > 0 else 1,), 7.0)
    with pytest.raises(RuntimeError, match=msg):
        matvec(torch.ones(k), packed, m, k, out=out if m > 0 else None)
    with pytest.raises(RuntimeError, match=msg):
        matmul(torch.ones(2, k), packed, m, k)
    assert torch.all(out == 7.0)


def test_r1_only_where_allowed():
    packed = torch.zeros(8, 16, dtype=torch.int16)
    assert decompress(packed, 32, 64, allow_r1=True).shape == (32, 64)
    y = torch.zeros(32)
    matvec(torch.ones(64), packed, 32, 64, out=y, accum=True)
    matmul(torch.ones(1, 64), packed, 32, 64, out=torch.zeros(1, 32), accum=True)
    with pytest.raises(RuntimeError, match="2-4, got 1"):
        matvec(torch.ones(64), packed, 32, 64, out=y)


def _out(shape, dtype=torch.float32):
    return torch.full(shape, 7.0, dtype=dtype)


BAD_MATVEC = [
    (dict(x=torch.ones(64, dtype=torch.float64)), "x must be a CPU fp32 tensor"),
    (dict(x=torch.ones(64, device="meta")), "x must be a CPU fp32 tensor"),
    (dict(x=torch.ones(63)), "x must have k elements, got 63"),
    (dict(accum=True, out=None, packed=torch.zeros(3, 5, dtype=torch.int16)),
     r"accumulate mode needs the caller's `out` \(stage 1 is the initializer\)"),
    (dict(out=_out((31,))), r"out must be a contiguous CPU \(m,\) fp32 tensor"),
    (dict(out=_out((64,))[::2]), r"out must be a contiguous CPU \(m,\) fp32 tensor"),
    (dict(out=_out((32,), torch.float64)), r"out must be a contiguous CPU \(m,\) fp32 tensor"),
    (dict(packed=torch.zeros(8, 32, dtype=torch.int32)), "trellis_packed must be int16"),
    (dict(packed=torch.zeros(8, 32, dtype=torch.int16, device="meta")), "trellis_packed must be a CPU tensor"),
    (dict(m=64, k=32, x=torch.ones(32)), r"got \(64, 32\)"),
]


@pytest.mark.parametrize("change,msg", BAD_MATVEC)
def test_matvec_refusals(change, msg):
    args = dict(x=torch.ones(64), packed=torch.zeros(8, 32, dtype=torch.int16), m=32, k=64, out=_out((32,)),
                accum=False)
    args.update(change)
    before = args["out"].clone() if args["out"] is not None else None
    with pytest.raises(RuntimeError, match=msg):
        matvec(args["x"], args["packed"], args["m"], args["k"], 1.0, args["out"], args["accum"])
    if before is not None:
        assert torch.equal(args["out"], before)


BAD_MATMUL = [
    (dict(x=torch.ones(2, 64).half()), "x must be a CPU fp32 tensor"),
    (dict(x=torch.ones(64)), r"x must be \(B, k\)"),
    (dict(x=torch.ones(2, 63)), r"x must be \(B, k\)"),
    (dict(x=torch.ones(9, 64)), r"fused CPU GEMM handles B <= 8 \(got 9\): call it with at most 8 rows; the fused "
                                r"layers send larger batches to the wide product"),
    (dict(x=torch.ones(0, 64)), r"fused CPU GEMM handles B <= 8 \(got 0\)"),
    (dict(accum=True, out=None), "accumulate mode needs the caller's `out`"),
    (dict(out=_out((2, 31))), r"out must be a contiguous CPU \(B, m\) fp32 tensor"),
    (dict(out=_out((32, 2)).t()), r"out must be a contiguous CPU \(B, m\) fp32 tensor"),
    (dict(packed=torch.zeros(8, 32, dtype=torch.float32)), "trellis_packed must be int16"),
]


@pytest.mark.parametrize("change,msg", BAD_MATMUL)
def test_matmul_refusals(change, msg):
    args = dict(x=torch.ones(2, 64), packed=torch.zeros(8, 32, dtype=torch.int16), out=_out((2, 32)), accum=False)
    args.update(change)
    before = args["out"].clone() if args["out"] is not None else None
    with pytest.raises(RuntimeError, match=msg):
        matmul(args["x"], args["packed"], 32, 64, 1.0, args["out"], args["accum"])
    if before is not None:
        assert torch.equal(args["out"], before)


def test_decompress_refuses_other_devices_and_dtypes():
    with pytest.raises(RuntimeError, match="trellis_packed must be a CPU tensor"):
        decompress(torch.zeros(8, 32, dtype=torch.int16, device="meta"), 32, 64)
    with pytest.raises(RuntimeError, match="trellis_packed must be int16"):
        decompress(torch.zeros(8, 32, dtype=torch.int32), 32, 64)


def test_shapes_and_defaults():
    p = torch.zeros(8, 32, dtype=torch.int16)
    y = matvec(torch.ones(1, 64), p, 32, 64)          # element count only; fresh output, wscale 1
    assert y.shape == (32,) and torch.equal(y, matvec(torch.ones(64, 1), p, 32, 64))
    out = torch.zeros(1, 32)
    assert matvec(torch.ones(64), p, 32, 64, out=out) is out
    assert torch.equal(matvec(x=torch.ones(64), trellis_packed=p, m=32, k=64, accum=False, out=None, wscale=2.0), 2 * y)
    noncontig = torch.ones(64, 2)[:, 0]
    assert torch.equal(matvec(noncontig, p, 32, 64), y)
    packed_t = torch.zeros(32, 8, dtype=torch.int16).t()   # non-contiguous packed words are read in order
    assert torch.equal(decompress(packed_t, 32, 64), decompress(p, 32, 64))


def test_exchanged_m_and_k():
    p = torch.zeros(4 * 8, 32, dtype=torch.int16)   # 64 x 128 and 128 x 64 both have 32 tiles
    with pytest.raises(RuntimeError, match="x must have k elements, got 128"):
        matvec(torch.ones(128), p, 128, 64)
    assert decompress(p, 128, 64).shape == (128, 64)


def test_out_sharing_memory_with_inputs_is_refused():
    packed = torch.zeros(8, 32, dtype=torch.int16)
    buf = torch.arange(96, dtype=torch.float32)
    x2 = torch.ones(2, 64)
    cases = [
        lambda: matvec(buf[:64], packed, 32, 64, out=buf[32:64]),                 # out inside x
        lambda: matvec(torch.ones(64), packed, 32, 64, out=packed.view(torch.float32).view(-1)[:32]),
        lambda: matmul(x2, packed, 32, 64, out=x2.view(-1)[:64].view(2, 32), accum=True),
    ]
    for call in cases:
        before = buf.clone()
        with pytest.raises(RuntimeError, match="out must not share memory with x or trellis_packed"):
            call()
        assert torch.equal(buf, before)
    # Disjoint parts of one buffer are fine, and so is an x that had to be copied to be contiguous.
    matvec(buf[:64], packed, 32, 64, out=buf[64:96])
    strided = torch.ones(128)
    matvec(strided[::2], packed, 32, 64, out=strided[1:33].clone())


def test_absurd_sizes_do_not_wrap_around():
    """m and k whose tile count overflows 64 bits must not match a tiny packed tensor."""
    huge = 2 ** 61
    with pytest.raises(RuntimeError, match="trellis_packed rows 0"):
        matmul(torch.ones(8, 2048), torch.zeros(0, 64, dtype=torch.int16), huge, 2048, out=torch.zeros(0))
    with pytest.raises(RuntimeError, match="trellis_packed rows 0"):
        decompress(torch.zeros(0, 32, dtype=torch.int16), huge, 2 ** 62)


def test_tier_name_with_embedded_nul_is_unknown():
    previous = C.zeb_cpu_active_isa()
    with pytest.raises(RuntimeError, match="unknown zeb CPU isa tier"):
        C.zeb_cpu_set_isa("scalar\0x")
    assert C.zeb_cpu_active_isa() == previous
