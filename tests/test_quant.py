"""The trellis quantiser: exact round trip, exact search, quality, the fused layer, refusals."""

import numpy as np
import pytest
import torch

import reference as ref
import zeb_trellis
from zeb_trellis import _C_quant as Q
from zeb_trellis import quant

C = zeb_trellis._C_cpu
QTIERS = [t for t in ("scalar", "avx2", "avx512") if Q.zeb_quant_isa_available(t)]

# Element position of state n = 8*l + j inside a tile, written from the layout's table.
_N = np.arange(256)
_L, _J = _N // 8, _N % 8
TILE_ROW = (_L >> 2) + 8 * ((_J >> 1) & 1)
TILE_COL = 2 * (_L & 3) + (_J & 1) + 8 * (_J >> 2)


@pytest.fixture
def qtier(request):
    prev = Q.zeb_quant_active_isa()
    Q.zeb_quant_set_isa(request.param)
    yield request.param
    Q.zeb_quant_set_isa(prev)


def tile_streams_of(states, m, k):
    """(tiles, 256) states of every tile in stream order, from an (m, k) state matrix."""
    s = np.asarray(states)
    out = []
    for r0 in range(0, m, 16):
        for c0 in range(0, k, 16):
            out.append(s[r0 + TILE_ROW, c0 + TILE_COL])
    return np.stack(out)


def follows(prev, nxt, R):
    """nxt is a one-shift successor of prev: its top 16-R bits are prev's low 16-R bits."""
    return (nxt >> R) == (prev & ((1 << (16 - R)) - 1))


def metric_parts(x, R):
    """The search's integer metric, written from its definition: fixed point with 13 fraction bits,
    d = (clamp16(vq - xq)^2 + 2^14) >> 15."""
    vq = np.rint(ref.decode_3inst(np.arange(65536)).astype(np.float64) * 8192).astype(np.int64)
    xq = np.clip(np.rint(np.asarray(x, dtype=np.float32).astype(np.float64) * 8192), -32768, 32767).astype(np.int64)
    diff = np.clip(vq[None, :] - xq[:, None], -32768, 32767)
    return (diff * diff + 16384) >> 15      # (n, 65536)


def dp_path_optimum(d, R, first_top, last_low):
    """Least total metric over paths whose first state's top 16-R bits are first_top and whose last state's
    low 16-R bits are last_low (plain dynamic programming)."""
    S = np.arange(65536)
    big = np.int64(1) << 50
    cost = np.where((S >> R) == first_top, d[0], big)
    for i in range(1, d.shape[0]):
        best = np.min(np.stack([cost[(S >> R) | (t << (16 - R))] for t in range(1 << R)]), axis=0)
        cost = best + d[i]
    return int(cost[(S & ((1 << (16 - R)) - 1)) == last_low].min())


def dp_closed_optimum(d, R, c):
    """Least total metric over closed paths whose first state's top 16-R bits are c."""
    return dp_path_optimum(d, R, c, c)


def greedy_closed(x, R):
    """A closed path chosen greedily: best first state, then the best successor, closing bits forced."""
    table = ref.decode_3inst(np.arange(65536)).astype(np.float64)
    n = len(x)
    s = int(np.argmin((table - x[0]) ** 2))
    path = [s]
    stream_first = s  # bits 0..15 of the stream
    for i in range(1, n):
        base = (path[-1] << R) & 0xFFFF
        # bits of the new window's last R positions: stream bits [R*i + 16 - R, R*i + 16)
        first_new = R * i + 16 - R
        cands = []
        for t in range(1 << R):
            ok = True
            for b in range(R):
                pos = first_new + b
                if pos >= R * n:  # wraps into the stream's first 16 bits: forced
                    want = (stream_first >> (15 - (pos - R * n))) & 1
                    if ((t >> (R - 1 - b)) & 1) != want:
                        ok = False
            if ok:
                cands.append(base | t)
        s = min(cands, key=lambda c: (table[c] - x[i]) ** 2)
        path.append(s)
    path = np.array(path)
    return path, float(((table[path] - x) ** 2).sum())


# ----------------------------------------------------------------------------- round trip


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_round_trip_bit_exact_and_closed(R):
    g = torch.Generator().manual_seed(10 + R)
    m, k = 64, 128
    x = torch.randn(m, k, generator=g) * quant.TARGET_STD[R]
    packed, states, err = quant.quantize_targets(x, R, return_states=True)
    assert packed.dtype == torch.int16 and packed.shape == ((m // 16) * (k // 16), 16 * R)
    # The packed bits hold exactly the chosen states (independent unpacking) ...
    np.testing.assert_array_equal(ref.matrix_states(packed.numpy(), m, k, R), states.numpy())
    # ... and the module decodes them, bit for bit, to the values the search chose.
    W = C.zeb_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True)
    lut = C.zeb_trellis_3inst_lut_cpu()
    assert torch.equal(W.view(torch.int16), lut[states.long()].view(torch.int16))
    # Every tile's stream is closed: each state follows the one before, the first follows the last.
    tiles = tile_streams_of(states.numpy(), m, k)
    assert np.all(follows(tiles, np.roll(tiles, -1, axis=1), R))
    # The reported errors are those of the chosen values.
    e = ((W.double() - x.double()) ** 2).reshape(m // 16, 16, k // 16, 16).sum((1, 3))
    torch.testing.assert_close(err, e, rtol=1e-9, atol=1e-9)


# ----------------------------------------------------------------------------- exact search


@pytest.mark.parametrize("R,n", [(1, 24), (1, 40), (2, 16), (2, 40), (3, 24), (4, 16), (4, 40)])
def test_search_is_exact_dynamic_programming(R, n):
    rng = np.random.default_rng(1000 * R + n)
    x = (rng.standard_normal(n) * quant.TARGET_STD[R]).astype(np.float32)
    states, err = quant.search_stream(torch.from_numpy(x), R)
    s = states.numpy().astype(np.int64)
    assert np.all(follows(s, np.roll(s, -1), R)), "the stream must close"
    d = metric_parts(x, R)
    total = int(d[np.arange(n), s].sum())
    assert total == dp_closed_optimum(d, R, int(s[0] >> R))
    table = ref.decode_3inst(np.arange(65536)).astype(np.float64)
    assert err == pytest.approx(float(((table[s] - x.astype(np.float64)) ** 2).sum()), rel=1e-12)
    _, greedy_err = greedy_closed(x.astype(np.float64), R)
    assert err <= greedy_err


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("n", [6, 17, 24, 100, 256])
def test_streams_close_even_on_targets_beyond_the_code(R, n):
    """Targets at or past the code's range make some closed paths cost more than the saturating metric can
    tell apart; the streams must still close and the reported error must be that of the states returned."""
    n = max(n, -(-16 // R))
    table = quant.decode_table().double()
    rng = np.random.default_rng(100 * R + n)
    for x in (np.where(np.arange(n) % 2 == 0, 4.0, -4.0), rng.choice([-4.0, 4.0], n),
              rng.standard_normal(n) * 8, np.full(n, -3.9)):
        x = torch.from_numpy(x.astype(np.float32))
        states, err = quant.search_stream(x, R, overlap=16)
        s = states.numpy().astype(np.int64)
        assert np.all(follows(s, np.roll(s, -1), R))
        assert err == pytest.approx(float(((table[states.long()] - x.double()) ** 2).sum()), rel=1e-12)


@pytest.mark.parametrize("R,n,overlap", [(1, 64, 8), (2, 96, 16), (3, 64, 12), (4, 80, 24)])
def test_seam_of_a_long_stream_is_exact_dynamic_programming(R, n, overlap):
    """In a stream longer than twice the overlap only the states around the seam are searched closed again:
    they are the best ones that fit between the states before and after them."""
    rng = np.random.default_rng(7 * R + n)
    x = (rng.standard_normal(n) * quant.TARGET_STD[R]).astype(np.float32)
    states, _ = quant.search_stream(torch.from_numpy(x), R, overlap=overlap)
    s = states.numpy().astype(np.int64)
    assert np.all(follows(s, np.roll(s, -1), R)), "the stream must close"
    d = metric_parts(x, R)
    seam = (np.arange(2 * overlap) + n - overlap) % n
    low = (1 << (16 - R)) - 1
    best = dp_path_optimum(d[seam], R, int(s[n - overlap - 1] & low), int(s[overlap] >> R))
    assert int(d[seam, s[seam]].sum()) == best


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_every_tier_chooses_the_same_states(R):
    g = torch.Generator().manual_seed(R)
    x = torch.randn(32, 64, generator=g) * quant.TARGET_STD[R]
    x[3, 5] = 40.0  # an outlier far outside the code's range
    prev = Q.zeb_quant_active_isa()
    try:
        results = {}
        for t in QTIERS:
            Q.zeb_quant_set_isa(t)
            results[t] = quant.quantize_targets(x, R, return_states=True)
    finally:
        Q.zeb_quant_set_isa(prev)
    first = results[QTIERS[0]]
    for t in QTIERS[1:]:
        assert torch.equal(results[t][0], first[0]), t
        assert torch.equal(results[t][1], first[1]), t


# ----------------------------------------------------------------------------- quality


# Squared error per unit variance on a seeded iid Gaussian sample of 131,072 weights.
# Measured here: R=1 0.2730, R=2 0.0698, R=3 0.0180, R=4 0.00467 (the goals: 0.265, 0.068, 0.0175, 0.005);
# overlap=64 gives 0.2694, 0.0691, 0.0179, 0.00463 for a fifth more work.
QUALITY_BOUND = {1: 0.2745, 2: 0.0703, 3: 0.0182, 4: 0.00472}


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_gaussian_quality(R):
    g = torch.Generator().manual_seed(2024)
    W = torch.randn(128, 1024, generator=g, dtype=torch.float64)
    if R == 1:  # one bit is a second-stage width: quantise the rotated frame directly
        _, states, _ = quant.quantize_targets(W * quant.TARGET_STD[1], 1, return_states=True)
        v = quant.decode_table().double()[states.long()]
        a = float((v * W).sum() / (v * v).sum())
        mse = float(((a * v - W) ** 2).sum() / (W ** 2).sum())
    else:
        q, stats = quant.quantize_linear(W, R, seed=7)
        mse = float(((q.dequantize() - W) ** 2).sum() / (W ** 2).sum())
        assert mse == pytest.approx(stats["rel_mse"], rel=1e-6)
    assert mse <= QUALITY_BOUND[R]


# ----------------------------------------------------------------------------- the layer


@pytest.mark.parametrize("bits,residual_bits", [(2, None), (4, None), (3, 1), (2, 2)])
def test_quantised_layer_computes_x_times_w_transposed(bits, residual_bits):
    g = torch.Generator().manual_seed(bits * 10 + (residual_bits or 0))
    m, k = 192, 576  # Hadamard blocks 128 + 64 and 512 + 64
    W = torch.randn(m, k, generator=g) * 0.02
    layer, stats = quant.quantize_linear(W, bits, residual_bits, seed=3)
    q = layer
    assert q.blocks_n_meta[:, 1].tolist() == [512, 64] and q.blocks_m_meta[:, 1].tolist() == [128, 64]
    Wq = q.dequantize()
    rel = stats["rel_mse"]
    for B in (1, 4, 16):  # matrix-vector, matrix-matrix and dense paths
        x = torch.randn(B, k, generator=g)
        y = layer(x)
        y_ref = x.double() @ W.double().t()
        # the layer applies exactly the dequantised weight ...
        torch.testing.assert_close(y.double(), x.double() @ Wq.t(), rtol=1e-4, atol=1e-5)
        # ... whose error is the one the MSE predicts (independent random inputs)
        out_rel = float(((y.double() - y_ref) ** 2).sum() / (y_ref ** 2).sum())
        assert 0.5 * rel < out_rel < 2.0 * rel, (B, out_rel, rel)
    if residual_bits is None:
        assert rel <= {2: 0.072, 3: 0.019, 4: 0.005}[bits]
    else:
        assert rel < 0.01  # the second stage removes most of the first stage's error


def test_second_stage_quantises_the_first_stages_error():
    g = torch.Generator().manual_seed(5)
    W = torch.randn(64, 128, generator=g)
    one, one_stats = quant.quantize_linear(W, 2, seed=1)
    two, two_stats = quant.quantize_linear(W, 2, 2, seed=1)
    assert torch.equal(one.trellis_packed, two.trellis_packed) and one.wscale == two.wscale
    assert two.trellis_packed2.shape == (32, 32) and two.inv_resid_scale2 != 0.0
    assert two_stats["rel_mse"] < one_stats["rel_mse"] * 0.1


def test_all_zero_matrix_quantises_to_zeros():
    q, stats = quant.quantize_linear(torch.zeros(32, 64), 2, 1)
    assert q.wscale == 0.0 and stats["rel_mse"] == 0.0
    y = q(torch.randn(3, 64))
    assert torch.equal(y, torch.zeros(3, 32))
    assert torch.equal(q.dequantize(), torch.zeros(32, 64, dtype=torch.float64))


def test_seed_makes_it_reproducible():
    W = torch.randn(32, 64, generator=torch.Generator().manual_seed(0))
    (a, _), (b, _) = quant.quantize_linear(W, 3, seed=11), quant.quantize_linear(W, 3, seed=11)
    c, _ = quant.quantize_linear(W, 3, seed=12)
    assert torch.equal(a.trellis_packed, b.trellis_packed) and torch.equal(a.sv, b.sv) and a.wscale == b.wscale
    assert not torch.equal(a.sv, c.sv)


def test_hadamard_blocks_and_transform():
    assert quant.hadamard_blocks(576)[:, :3].tolist() == [[0, 512, 9], [512, 64, 6]]
    assert quant.hadamard_blocks(1536)[:, 1].tolist() == [1024, 512]
    x = torch.randn(3, 576, dtype=torch.float64)
    meta = quant.hadamard_blocks(576)
    y = quant.blockdiag_hadamard(x, meta)
    expect = x.numpy() @ ref.blockdiag(576, meta.numpy()).T
    np.testing.assert_allclose(y.numpy(), expect, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(quant.blockdiag_hadamard(y, meta).numpy(), x.numpy(), rtol=1e-12, atol=1e-12)


# ----------------------------------------------------------------------------- refusals


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_weights_are_refused(bad):
    W = torch.randn(32, 64)
    W[1, 2] = bad
    with pytest.raises(ValueError, match="non-finite"):
        quant.quantize_linear(W, 2)
    with pytest.raises(RuntimeError, match="non-finite"):
        Q.zeb_quant_trellis_cpu(W, 2)
    with pytest.raises(RuntimeError, match="non-finite"):
        Q.zeb_quant_search_stream_cpu(W[1], 2)


@pytest.mark.parametrize("shape", [(16, 64), (48, 64), (32, 32), (32, 96), (0, 64)])
def test_shapes_the_kernels_refuse_are_refused(shape):
    with pytest.raises(ValueError, match="% 32 == 0"):
        quant.quantize_linear(torch.randn(*shape), 2)
    with pytest.raises(RuntimeError, match="m % 32 == 0 and k % 64 == 0"):
        Q.zeb_quant_trellis_cpu(torch.randn(*shape), 2)


def test_bit_widths_outside_the_range_are_refused():
    W = torch.randn(32, 64)
    for bits in (0, 1, 5):
        with pytest.raises(ValueError, match="bits must be an integer from 2 to 4"):
            quant.quantize_linear(W, bits)
    for rb in (0, 5):
        with pytest.raises(ValueError, match="residual_bits must be an integer from 1 to 4"):
            quant.quantize_linear(W, 2, rb)
    for R in (0, 5, -1):
        with pytest.raises(RuntimeError, match="R \\(bits/weight\\) 1-4"):
            Q.zeb_quant_trellis_cpu(W, R)
    with pytest.raises(RuntimeError, match="n \\* R >= 16"):
        Q.zeb_quant_search_stream_cpu(torch.randn(7), 2)
    with pytest.raises(ValueError, match="2-D"):
        quant.quantize_linear(torch.randn(64), 2)


def test_search_tier_controls():
    assert quant.search_isa() in QTIERS
    with pytest.raises(RuntimeError, match="unknown quantiser tier"):
        quant.set_search_isa("sse9")
    prev = quant.search_isa()
    quant.set_search_isa("auto")
    assert quant.search_isa() == QTIERS[-1]
    quant.set_search_isa(prev)
    # The quantiser and the kernels read the same CPU detection: AVX-512 (F, BW, VL) is usable
    # by both or by neither, and the kernels' AVX2 tier (AVX2, FMA, F16C) implies the search's.
    assert Q.zeb_quant_isa_available("avx512") == C.zeb_cpu_isa_available("avx512")
    assert Q.zeb_quant_isa_available("avx2") or not C.zeb_cpu_isa_available("avx2")


def test_activation_balanced_scales_cut_the_output_error():
    g = torch.Generator().manual_seed(9)
    m, k = 64, 128
    W = torch.randn(m, k, generator=g)
    W[:, :4] *= 0.1                       # small weights ...
    gain = torch.ones(k)
    gain[:4] = 40.0                       # ... on channels with large inputs
    x = torch.randn(256, k, generator=g) * gain
    act_sq = x.double().pow(2).mean(0)
    s = quant.input_scales(W, act_sq)
    assert s.log().mean().abs() < 1e-12 and s[:4].min() > 3 * s[4:].max()
    y_ref = x.double() @ W.double().t()
    errs = {}
    for name, a in (("plain", None), ("act", act_sq)):
        q, _ = quant.quantize_linear(W, 3, seed=1, act_sq=a)
        layer = q
        y = layer(x).double()
        torch.testing.assert_close(y, x.double() @ q.dequantize().t(), rtol=1e-4, atol=1e-4)
        errs[name] = float(((y - y_ref) ** 2).sum() / (y_ref ** 2).sum())
    assert errs["act"] < 0.5 * errs["plain"], errs
    with pytest.raises(ValueError, match="act_sq"):
        quant.quantize_linear(W, 2, act_sq=torch.ones(k - 1))


def test_fisher_weighted_output_scales_cut_the_error_where_it_costs():
    """An eighth of the output channels carry 1000 times the information: scaling rows by
    ((f + mean f) / |row|^2)^(1/4) cuts the Fisher-weighted output error by about half or more, with or
    without error feedback, and the layer still computes x W^T."""
    g = torch.Generator().manual_seed(10)
    m, k = 64, 128
    W = torch.randn(m, k, generator=g, dtype=torch.float64)
    x = torch.randn(4096, k, generator=g, dtype=torch.float64)
    x[:, 5] *= 10
    H = x.t() @ x / x.shape[0]
    f = torch.ones(m, dtype=torch.float64)
    f[:8] = 1000.0
    r = quant.output_scales(W, f)
    assert r.log().mean().abs() < 1e-12 and r[:8].min() > 1.4 * r[8:].max()
    for hessian in (None, H):
        metric = torch.eye(k, dtype=torch.float64) if hessian is None else H

        def cost(q):
            dw = q.dequantize() - W
            return float((f * ((dw @ metric) * dw).sum(1)).sum())

        plain, _ = quant.quantize_linear(W, 2, seed=1, hessian=hessian)
        weighted, _ = quant.quantize_linear(W, 2, seed=1, hessian=hessian, out_fisher=f)
        assert cost(weighted) < 0.55 * cost(plain), (hessian is None, cost(weighted), cost(plain))
        xs = x[:6].float()
        torch.testing.assert_close(weighted(xs).double(), xs.double() @ weighted.dequantize().t(),
                                   rtol=1e-4, atol=1e-4)
    # no information anywhere: the sign vectors alone, as without it
    assert torch.equal(quant.quantize_linear(W, 2, seed=1, out_fisher=torch.zeros(m))[0].su,
                       quant.quantize_linear(W, 2, seed=1)[0].su)
    for bad in (torch.ones(m - 1), -torch.ones(m), torch.full((m,), float("nan"))):
        with pytest.raises(ValueError, match="out_fisher"):
            quant.quantize_linear(W, 2, out_fisher=bad)


def test_block_ldl_factor():
    g = torch.Generator().manual_seed(4)
    n = 64
    A = torch.randn(n, n, generator=g, dtype=torch.float64)
    H = A @ A.t() / n + 0.1 * torch.eye(n, dtype=torch.float64)
    U = quant.block_ldl_upper(H)
    same_block = torch.block_diag(*[torch.ones(16, 16)] * (n // 16)).bool()
    on_or_below = torch.ones(n, n).tril().bool()
    assert float(U[same_block | on_or_below].abs().max()) == 0.0          # strictly block-upper
    V = torch.linalg.inv(U + torch.eye(n, dtype=torch.float64))
    D = V @ H @ V.t()
    assert float(D[~same_block].abs().max()) < 1e-10                       # block-diagonal


def test_tile_search_and_packing_match_the_matrix_quantiser():
    g = torch.Generator().manual_seed(6)
    x = torch.randn(64, 128, generator=g) * 1.2
    packed, states, err = Q.zeb_quant_trellis_cpu(x, 3, True)
    s2, e2 = Q.zeb_quant_tiles_cpu(x, 3)
    assert torch.equal(s2, states) and torch.equal(e2, err)
    assert torch.equal(Q.zeb_quant_pack_states_cpu(s2, 3), packed)
    s3, _ = Q.zeb_quant_tiles_cpu(x[:16, :48].contiguous(), 2)  # any multiple of 16
    assert s3.shape == (16, 48)
    broken = states.clone()
    broken[17, 40] ^= 1
    with pytest.raises(RuntimeError, match="closed stream"):
        Q.zeb_quant_pack_states_cpu(broken, 3)
    broken = states.clone()
    broken[0, 0] = 70000
    with pytest.raises(RuntimeError, match="16-bit"):
        Q.zeb_quant_pack_states_cpu(broken, 3)


def test_error_feedback_cuts_the_output_error_further():
    g = torch.Generator().manual_seed(8)
    n = 128
    mix = torch.eye(n, dtype=torch.float64) + 0.5 * torch.randn(n, n, generator=g, dtype=torch.float64) / n ** 0.5
    x = torch.randn(4096, n, generator=g, dtype=torch.float64) @ mix
    x[:, 3] *= 20
    H = x.t() @ x / x.shape[0]
    W = torch.randn(64, n, generator=g, dtype=torch.float64)

    def out_err(q):
        dw = q.dequantize() - W
        return float(((dw @ H) * dw).sum() / ((W @ H) * W).sum())

    plain, _ = quant.quantize_linear(W, 3, seed=1)
    act, _ = quant.quantize_linear(W, 3, seed=1, act_sq=H.diagonal())
    ldlq, _ = quant.quantize_linear(W, 3, 2, seed=1, hessian=H)
    ldlq1, ldlq1_stats = quant.quantize_linear(W, 3, seed=1, hessian=H)
    assert out_err(ldlq1) < out_err(act) < 0.5 * out_err(plain)
    assert out_err(ldlq) < 0.2 * out_err(ldlq1)  # the second stage works in the same metric
    assert ldlq1_stats["rel_out"] == pytest.approx(out_err(ldlq1), rel=0.1)
    # a moment handed over is worked on where it lies, to the same layer; one lent is left as it was
    lent = H.clone()
    spent, spent_stats = quant.quantize_linear(W, 3, seed=1, hessian=lent.clone(), spend_hessian=True)
    assert torch.equal(spent.trellis_packed, ldlq1.trellis_packed) and spent.wscale == ldlq1.wscale
    assert spent_stats == ldlq1_stats and torch.equal(lent, H)
    xs = x[:6].float()
    torch.testing.assert_close(ldlq(xs).double(), xs.double() @ ldlq.dequantize().t(),
                               rtol=1e-4, atol=1e-4)
    with pytest.raises(ValueError, match="alternatives"):
        quant.quantize_linear(W, 3, act_sq=H.diagonal(), hessian=H)
    with pytest.raises(ValueError, match="hessian must be"):
        quant.quantize_linear(W, 3, hessian=H[:-1])
