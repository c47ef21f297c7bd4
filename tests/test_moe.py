"""Fused gated mixture-of-experts block: routing, per-expert gate/up bracket, activation, down bracket, weighted sum."""

import functools
import os
import re
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C, available_tiers, batch_limit_children

moe = C.zeb_fused_moe_trellis_3inst_cpu
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
HIDDEN, INTER = 128, 64

# Hadamard block tables by width: w13 input (hidden), w13 output (2*inter), w2 input (inter), w2 output (hidden).
BLOCKS = {
    100: [(0, 64), (64, 32)],
    128: [(0, 64), (64, 64)],
    64: [(0, 32), (32, 32)],
}
BLOCKS_W13_OUT = {128: [(0, 128)]}

ACTIVATIONS = {
    0: lambda g: g / (1.0 + np.exp(-g)),
    1: lambda g: 0.5 * g * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (g + 0.044715 * g ** 3))),
    2: lambda g: np.maximum(g, 0.0) ** 2,
}


@functools.lru_cache(maxsize=None)
def experts(E, R13, R2, hidden=HIDDEN, inter=INTER, seed=0):
    """E random experts; float64 pieces for the reference only when the kernels can take the widths."""
    rng = np.random.default_rng([E, R13, R2, hidden, inter, seed])
    w13_out = 2 * inter
    p13 = np.stack([ref.random_packed(rng, w13_out, hidden, R13) for _ in range(E)])
    p2 = np.stack([ref.random_packed(rng, hidden, inter, R2) for _ in range(E)])
    decodable = hidden % 64 == 0
    sign = lambda *shape: rng.choice([-1.0, 1.0], shape).astype(np.float32)
    S = SimpleNamespace(
        E=E, hidden=hidden, inter=inter, w13_out=w13_out,
        p13=torch.from_numpy(p13), p2=torch.from_numpy(p2),
        W13=[ref.decompress(p, w13_out, hidden, R13) for p in p13] if decodable else None,
        W2=[ref.decompress(p, hidden, inter, R2) for p in p2] if decodable else None,
        su13=torch.from_numpy(sign(E, w13_out)), sv13=torch.from_numpy(sign(hidden)),
        su2=torch.from_numpy(sign(E, hidden)), sv2=torch.from_numpy(sign(inter)),
        ws13=torch.from_numpy(rng.uniform(0.05, 0.09, E).astype(np.float32)),
        ws2=torch.from_numpy(rng.uniform(0.08, 0.12, (E, 1)).astype(np.float32)),
        meta_n13=ref.meta_table(BLOCKS[hidden]), meta_m13=ref.meta_table(BLOCKS_W13_OUT[w13_out]),
        meta_n2=ref.meta_table(BLOCKS[inter]), meta_m2=ref.meta_table(BLOCKS[hidden]),
    )
    if decodable:  # the four block-diagonal transforms as explicit matrices
        S.Tn13, S.Tm13 = ref.blockdiag(hidden, S.meta_n13), ref.blockdiag(w13_out, S.meta_m13)
        S.Tn2, S.Tm2 = ref.blockdiag(inter, S.meta_n2), ref.blockdiag(hidden, S.meta_m2)
    return S


def args(S, x, ids, wts, act=0):
    t = torch.from_numpy
    return dict(x=x, topk_ids=ids, topk_weights=wts,
                w13_trellis_packed=S.p13, w13_SU=S.su13, w13_SV=S.sv13, w13_Wscale=S.ws13,
                w2_trellis_packed=S.p2, w2_SU=S.su2, w2_SV=S.sv2, w2_Wscale=S.ws2,
                hidden_size=S.hidden, intermediate_size=S.inter, w13_out_features=S.w13_out,
                blocks_n_w13_meta=t(S.meta_n13), blocks_m_w13_meta=t(S.meta_m13),
                blocks_n_w2_meta=t(S.meta_n2), blocks_m_w2_meta=t(S.meta_m2), activation_type=act)


def bracket(rows, sv, su, W, Tn, Tm, ws):
    """float64 linear bracket: su * Tm (ws * W) Tn (sv * rows), rows as inputs."""
    return ((rows * sv) @ Tn.T @ (ws * W.astype(np.float64)).T) @ Tm.T * su


def expert_ref(S, e, rows, act):
    """float64 output of expert e on the given rows (n, hidden)."""
    h = bracket(rows, S.sv13.numpy(), S.su13[e].numpy(), S.W13[e], S.Tn13, S.Tm13, float(S.ws13[e]))
    a = ACTIVATIONS[act](h[:, :S.inter]) * h[:, S.inter:]  # gate half first, then up
    return bracket(a, S.sv2.numpy(), S.su2[e].numpy(), S.W2[e], S.Tn2, S.Tm2, float(S.ws2.reshape(-1)[e]))


def moe_ref(S, x, ids, wts, act):
    x = x.double().numpy()
    ids, wts = ids.long().numpy(), wts.double().numpy()
    out = np.zeros((x.shape[0], S.hidden))
    for t in range(ids.shape[0]):
        for j in range(ids.shape[1]):
            e = ids[t, j]
            if 0 <= e < S.E:
                out[t] += wts[t, j] * expert_ref(S, e, x[t:t + 1], act)[0]
    return out


def rel_err(y, want):
    return float(np.abs(y.double().numpy() - want).max() / np.abs(want).max())


def routing(T, topk, E, seed):
    """Tokens, expert ids in [-1, E] (so some slots are skipped) and positive weights."""
    g = torch.Generator().manual_seed(seed)
    ids = torch.randint(-1, E + 1, (T, topk), generator=g)
    wts = torch.rand(T, topk, generator=g) + 0.1
    x = torch.randn(T, HIDDEN, generator=g)
    return x, ids, wts


def one_expert_report(sizes, e=1):
    """Relative error (or the error text) when expert e alone receives n rows, for each n."""
    S = experts(3, 3, 2)
    out = {}
    for n in sizes:
        x, _, wts = routing(n, 1, 3, seed=n)
        ids = torch.full((n, 1), e)
        try:
            out[n] = {"rel": rel_err(moe(**args(S, x, ids, wts, 1)), moe_ref(S, x, ids, wts, 1))}
        except RuntimeError as err:
            out[n] = {"error": str(err)}
    return out


# ---- results ----

@pytest.mark.parametrize("tier", available_tiers(), indirect=True)
@pytest.mark.parametrize("act,R13,R2", [(0, 2, 2), (1, 3, 3), (2, 4, 4), (0, 2, 4), (1, 4, 2), (2, 3, 2)])
def test_matches_reference(tier, act, R13, R2):
    S = experts(4, R13, R2)
    x, ids, wts = routing(7, 3, 4, seed=act)  # ids in [-1, E]: some slots skipped
    kw = args(S, x, ids, wts, act)
    before = {k: v.clone() for k, v in kw.items() if isinstance(v, torch.Tensor)}
    y = moe(**kw)
    assert y.shape == (7, HIDDEN) and y.dtype == torch.float32 and y.is_contiguous()
    assert rel_err(y, moe_ref(S, x, ids, wts, act)) < 1e-5
    for k, v in before.items():
        assert torch.equal(kw[k], v), k


@pytest.mark.parametrize("n", [1, 2, 5, 8, 9, 12])
def test_rows_per_expert(n):
    """One row: matrix-vector; 2..8 rows: matrix-matrix; more than 8: dense."""
    report = one_expert_report([n])[n]
    assert "error" not in report and report["rel"] < 1e-5, report


def test_routing_example():
    S = experts(2, 2, 3)
    x = torch.randn(2, HIDDEN, generator=torch.Generator().manual_seed(11))
    ids = torch.tensor([[0, 1], [1, -1]])
    wts = torch.tensor([[0.7, 0.2], [0.4, 0.9]])
    y = moe(**args(S, x, ids, wts, 0))
    xd = x.double().numpy()
    f1 = expert_ref(S, 1, xd, 0)  # expert 1 sees tokens 0 and 1 as its rows 0 and 1
    want = np.stack([0.7 * expert_ref(S, 0, xd[:1], 0)[0] + 0.2 * f1[0], 0.4 * f1[1]])
    assert rel_err(y, want) < 1e-5


def test_out_of_range_slots_skipped():
    S = experts(3, 2, 2)
    x, _, wts = routing(4, 3, 3, seed=5)
    ids = torch.tensor([[0, -1, 3], [2, 10**12, 1], [-5, 1, 0], [3, -2**40, -1]])
    y = moe(**args(S, x, ids, wts, 2))
    assert rel_err(y, moe_ref(S, x, ids, wts, 2)) < 1e-5
    assert torch.equal(y[3], torch.zeros(HIDDEN))
    # Weights of skipped slots do not matter.
    skipped = (ids < 0) | (ids >= 3)
    assert torch.equal(moe(**args(S, x, ids, torch.where(skipped, 1e3, wts), 2)), y)


def test_same_expert_twice():
    S = experts(3, 2, 2)
    x, _, _ = routing(2, 2, 3, seed=6)
    ids = torch.tensor([[1, 1], [0, 1]])
    wts = torch.tensor([[0.25, 0.5], [1.0, 0.0]])
    y = moe(**args(S, x, ids, wts, 1))
    assert rel_err(y, moe_ref(S, x, ids, wts, 1)) < 1e-5
    once = moe(**args(S, x[:1], torch.tensor([[1]]), torch.tensor([[0.75]]), 1))
    torch.testing.assert_close(y[:1], once, rtol=0, atol=1e-6 * float(once.abs().max()))


@pytest.mark.parametrize("T,topk", [(0, 2), (0, 0), (3, 0)])
def test_no_routings(T, topk):
    S = experts(3, 2, 2)
    y = moe(**args(S, torch.randn(T, HIDDEN), torch.zeros(T, topk, dtype=torch.long), torch.ones(T, topk)))
    assert y.shape == (T, HIDDEN) and y.dtype == torch.float32
    assert torch.equal(y, torch.zeros(T, HIDDEN))


@pytest.mark.parametrize("nthreads", [1, 2])
@pytest.mark.parametrize("hidden", [HIDDEN, 100])
def test_all_slots_out_of_range_give_zeros(threads, nthreads, hidden):
    threads(nthreads)
    S = experts(3, 2, 3, hidden=hidden)
    x = torch.randn(4, hidden)
    ids = torch.tensor([[-1, 3], [5, -1], [3, 3], [-2, 100]])
    y = moe(**args(S, x, ids, torch.rand(4, 2)))
    assert torch.equal(y, torch.zeros(4, hidden))


@pytest.mark.parametrize("nthreads", [1, 2])
@pytest.mark.parametrize("ids", [[[0, -1], [3, 3]], [[0, 1], [2, 1]]], ids=["one-expert", "three-experts"])
def test_width_rule_reported_once_an_expert_runs(threads, nthreads, ids):
    threads(nthreads)
    S = experts(3, 2, 3, hidden=100)
    msg = re.escape("CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (128, 100)")
    with pytest.raises(RuntimeError, match=f"^{msg}$"):
        moe(**args(S, torch.randn(2, 100), torch.tensor(ids), torch.rand(2, 2)))


@pytest.mark.parametrize("T", [1, 3, 10])
def test_expert_parallel_and_inner_parallel_agree(threads, T):
    S = experts(4, 3, 4)
    x, _, wts = routing(T, 2, 4, seed=T)
    single = torch.full((T, 2), 2)  # one used expert
    spread = torch.arange(2 * T).reshape(T, 2) % 4  # several used experts
    results = {}
    for n in (1, 2):
        threads(n)
        assert torch.get_num_threads() == n
        # 1 thread: always across experts; 2 threads: across experts only when >= 2 experts are used.
        results["single", n] = moe(**args(S, x, single, wts, 0))
        results["spread", n] = moe(**args(S, x, spread, wts, 0))
    for key, ids in (("single", single), ("spread", spread)):
        want = moe_ref(S, x, ids, wts, 0)
        tol = 2e-6 * np.abs(want).max()
        torch.testing.assert_close(results[key, 1], results[key, 2], rtol=0, atol=tol)
        assert rel_err(results[key, 2], want) < 1e-5


def test_argument_types_converted():
    S = experts(3, 2, 2)
    x, ids, wts = routing(5, 2, 3, seed=9)
    want = moe(**args(S, x.to(torch.bfloat16).float(), ids, wts.double().float(), 1))
    ids_t = ids.to(torch.int32).t().contiguous().t()  # same values, column-major storage
    assert not ids_t.is_contiguous()
    kw = args(S, x.to(torch.bfloat16), ids_t, wts.double(), 1)
    kw.update(w13_Wscale=S.ws13.double().reshape(-1, 1), w2_Wscale=S.ws2.reshape(-1).double(),
              w13_SV=S.sv13.to(torch.int8).reshape(1, -1), w2_SV=S.sv2.reshape(-1, 1),
              w2_SU=S.su2.to(torch.int64))
    y = moe(**kw)
    assert y.dtype == torch.float32 and torch.equal(y, want)


# ---- refusals ----

META_MSG = re.escape("meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}")
EXPERTS_MSG = re.escape("per-expert tensors disagree on the number of experts")
SV_MSG = re.escape("SV is shared across experts and sized by the shard's INPUT dim")
CPU_MSG = re.escape("fused MoE tensors must all be CPU tensors")
ACT_MSG = re.escape("activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); "
                    "the *_no_mul variants have no gated fused path")


def bits_msg(v, shape=None):
    """The bit-width refusal; above 4 bits it names the tensor's shape (often a transposed tensor)."""
    hint = "" if shape is None else \
        f" (the packed experts are {list(shape)}, expected [E, (out/16)*(in/16), 16*R]: a transposed tensor?)"
    return re.escape(f"trellis CPU MoE supports R (bits/weight) 2-4, got {v}{hint}")


def on_meta(t):
    return torch.empty(t.shape, dtype=t.dtype, device="meta")


def table(rows, dtype=torch.int32):
    return torch.tensor(rows, dtype=dtype)


def i16(*shape):
    return torch.zeros(shape, dtype=torch.int16)


# Base: T=3, topk=2, E=3, hidden 128, inter 64, w13_out 128, R13=2, R2=3 (w13: 64 tiles, w2: 32 tiles).
BAD = [
    ("x-not-cpu", lambda kw: dict(x=on_meta(kw["x"])), re.escape("x must be a CPU tensor")),
    ("x-1d", lambda kw: dict(x=torch.ones(HIDDEN)), re.escape("x must be (tokens, hidden)")),
    ("x-width", lambda kw: dict(x=torch.ones(3, 64)), re.escape("x must be (tokens, hidden)")),
    ("weights-shape", lambda kw: dict(topk_weights=torch.ones(3, 3)),
     re.escape("topk_ids and topk_weights must both be (tokens, top_k)")),
    ("ids-1d", lambda kw: dict(topk_ids=kw["topk_ids"].reshape(-1), topk_weights=kw["topk_weights"].reshape(-1)),
     re.escape("topk_ids and topk_weights must both be (tokens, top_k)")),
    ("routing-rows", lambda kw: dict(topk_ids=torch.zeros(4, 2, dtype=torch.long), topk_weights=torch.ones(4, 2)),
     re.escape("routing rows must match tokens")),
    ("w13-out", lambda kw: dict(w13_out_features=129),
     re.escape("this entry is gated-only: w13_out must be 2*intermediate, got 129 vs 64")),
    ("inter", lambda kw: dict(intermediate_size=32),
     re.escape("this entry is gated-only: w13_out must be 2*intermediate, got 128 vs 32")),
    ("activation-3", lambda kw: dict(activation_type=3), ACT_MSG),
    ("activation-neg", lambda kw: dict(activation_type=-1), ACT_MSG),
    ("w2-experts", lambda kw: dict(w2_trellis_packed=kw["w2_trellis_packed"][:2]), EXPERTS_MSG),
    ("w13-su-experts", lambda kw: dict(w13_SU=torch.ones(4, 128)), EXPERTS_MSG),
    ("w2-su-experts", lambda kw: dict(w2_SU=torch.ones(2, 128)), EXPERTS_MSG),
    ("w13-scale-experts", lambda kw: dict(w13_Wscale=torch.ones(2)), EXPERTS_MSG),
    ("w2-scale-elements", lambda kw: dict(w2_Wscale=torch.ones(3, 2)), EXPERTS_MSG),
    ("w13-su-0d", lambda kw: dict(w13_SU=torch.tensor(1.0)), EXPERTS_MSG),
    ("w13-packed-0d", lambda kw: dict(w13_trellis_packed=torch.tensor(0, dtype=torch.int16)), EXPERTS_MSG),
    ("w13-sv", lambda kw: dict(w13_SV=torch.ones(127)), SV_MSG),
    ("w2-sv", lambda kw: dict(w2_SV=torch.ones(128)), SV_MSG),
    ("w13-2d", lambda kw: dict(w13_trellis_packed=kw["w13_trellis_packed"].reshape(3, -1)),
     re.escape("packed MoE weights must be (E, tiles, 16*R)")),
    ("w2-4d", lambda kw: dict(w2_trellis_packed=kw["w2_trellis_packed"][:, None]),
     re.escape("packed MoE weights must be (E, tiles, 16*R)")),
    ("w13-last-16", lambda kw: dict(w13_trellis_packed=i16(3, 64, 16)), bits_msg(1)),
    ("w13-last-24", lambda kw: dict(w13_trellis_packed=i16(3, 64, 24)), bits_msg(1.5)),
    ("w13-last-40", lambda kw: dict(w13_trellis_packed=i16(3, 64, 40)), bits_msg(2.5)),
    ("w13-last-80", lambda kw: dict(w13_trellis_packed=i16(3, 64, 80)), bits_msg(5, (3, 64, 80))),
    ("w2-last-16", lambda kw: dict(w2_trellis_packed=i16(3, 32, 16)), bits_msg(1)),
    ("w2-last-80", lambda kw: dict(w2_trellis_packed=i16(3, 32, 80)), bits_msg(5, (3, 32, 80))),
    ("w13-bits-before-w2", lambda kw: dict(w13_trellis_packed=i16(3, 64, 24), w2_trellis_packed=i16(3, 32, 80)),
     bits_msg(1.5)),
    # Checks beyond the nine: devices, word type, tile counts, output sign vectors, meta tables.
    ("ids-not-cpu", lambda kw: dict(topk_ids=on_meta(kw["topk_ids"])), CPU_MSG),
    ("weights-not-cpu", lambda kw: dict(topk_weights=on_meta(kw["topk_weights"])), CPU_MSG),
    ("w13-packed-not-cpu", lambda kw: dict(w13_trellis_packed=on_meta(kw["w13_trellis_packed"])), CPU_MSG),
    ("w13-su-not-cpu", lambda kw: dict(w13_SU=on_meta(kw["w13_SU"])), CPU_MSG),
    ("w13-sv-not-cpu", lambda kw: dict(w13_SV=on_meta(kw["w13_SV"])), CPU_MSG),
    ("w13-scale-not-cpu", lambda kw: dict(w13_Wscale=on_meta(kw["w13_Wscale"])), CPU_MSG),
    ("w2-packed-not-cpu", lambda kw: dict(w2_trellis_packed=on_meta(kw["w2_trellis_packed"])), CPU_MSG),
    ("w2-su-not-cpu", lambda kw: dict(w2_SU=on_meta(kw["w2_SU"])), CPU_MSG),
    ("w2-sv-not-cpu", lambda kw: dict(w2_SV=on_meta(kw["w2_SV"])), CPU_MSG),
    ("w2-scale-not-cpu", lambda kw: dict(w2_Wscale=on_meta(kw["w2_Wscale"])), CPU_MSG),
    ("w13-int32", lambda kw: dict(w13_trellis_packed=kw["w13_trellis_packed"].int()),
     re.escape("packed MoE weights must be int16")),
    ("w2-fp16", lambda kw: dict(w2_trellis_packed=kw["w2_trellis_packed"].half()),
     re.escape("packed MoE weights must be int16")),
    ("w13-tiles", lambda kw: dict(w13_trellis_packed=i16(3, 63, 32)),
     re.escape("w13_trellis_packed holds 63 tiles per expert, expected (w13_out/16)*(hidden/16) for w13_out 128 and hidden 128")),
    ("w2-tiles", lambda kw: dict(w2_trellis_packed=i16(3, 64, 48)),
     re.escape("w2_trellis_packed holds 64 tiles per expert, expected (hidden/16)*(inter/16) for hidden 128 and inter 64")),
    ("w13-su-width", lambda kw: dict(w13_SU=torch.ones(3, 112)), re.escape("w13_SU must be (E, w13_out_features)")),
    ("w13-su-1d", lambda kw: dict(w13_SU=torch.ones(3)), re.escape("w13_SU must be (E, w13_out_features)")),
    ("w2-su-width", lambda kw: dict(w2_SU=torch.ones(3, 96)), re.escape("w2_SU must be (E, hidden_size)")),
    ("w2-su-3d", lambda kw: dict(w2_SU=torch.ones(3, 128, 1)), re.escape("w2_SU must be (E, hidden_size)")),
    ("n13-meta-int64", lambda kw: dict(blocks_n_w13_meta=kw["blocks_n_w13_meta"].long()), META_MSG),
    ("m13-meta-3-columns", lambda kw: dict(blocks_m_w13_meta=kw["blocks_m_w13_meta"][:, :3]), META_MSG),
    ("n2-meta-1d", lambda kw: dict(blocks_n_w2_meta=kw["blocks_n_w2_meta"].reshape(-1)), META_MSG),
    ("m2-meta-not-cpu", lambda kw: dict(blocks_m_w2_meta=on_meta(kw["blocks_m_w2_meta"])), META_MSG),
    ("n13-meta-past-end", lambda kw: dict(blocks_n_w13_meta=table([[0, 256, 8, 0]])),
     re.escape("blocks_n_w13_meta: block 0 (offset 0, size 256) does not fit in a row of 128 elements")),
    ("m13-meta-bs-3", lambda kw: dict(blocks_m_w13_meta=table([[0, 64, 6, 0], [64, 3, 0, 0]])),
     re.escape("blocks_m_w13_meta: block 1 has size 3, which is not a power of two")),
    ("n2-meta-past-end", lambda kw: dict(blocks_n_w2_meta=table([[0, 128, 7, 0]])),
     re.escape("blocks_n_w2_meta: block 0 (offset 0, size 128) does not fit in a row of 64 elements")),
    ("n2-meta-bs-0", lambda kw: dict(blocks_n_w2_meta=table([[0, 0, 0, 0]])),
     re.escape("blocks_n_w2_meta: block 0 has size 0, which is not a power of two")),
    ("m2-meta-negative-offset", lambda kw: dict(blocks_m_w2_meta=table([[-32, 32, 5, 0]])),
     re.escape("blocks_m_w2_meta: block 0 (offset -32, size 32) does not fit in a row of 128 elements")),
]


@pytest.mark.parametrize("routed", [True, False], ids=["routed", "unrouted"])
@pytest.mark.parametrize("name,change,msg", BAD, ids=[c[0] for c in BAD])
def test_refused_before_any_expert_runs(routed, name, change, msg):
    """Refused up front: the same whether or not any slot reaches an expert."""
    S = experts(3, 2, 3)
    x, _, wts = routing(3, 2, 3, seed=4)
    ids = torch.tensor([[0, 1], [2, 0], [1, 2]]) if routed else torch.full((3, 2), -1)
    kw = args(S, x, ids, wts, 0)
    kw.update(change(kw))
    with pytest.raises(RuntimeError, match=f"^(?:{msg})$"):
        moe(**kw)


# ---- the batch limit, fixed per process: each setting in a fresh interpreter ----

LIMIT_SIZES = [1, 2, 8, 9, 12]
CHILD = (f"import json, sys; sys.path.insert(0, {TESTS_DIR!r}); import test_moe as t; "
         f"print(json.dumps(t.one_expert_report({LIMIT_SIZES!r})))")


@pytest.fixture(scope="module", autouse=True)
def limit_children():
    """The children of each setting of ZEB_TRELLIS_CPU_BATCH_MAX, started when the module's first test starts."""
    yield from batch_limit_children(CHILD, ("1", "16"))


@pytest.fixture(scope="module")
def limit_reports(limit_children):
    return limit_children()


@pytest.mark.parametrize("setting", ["1", "16"])
def test_batch_limit_never_overfills_the_matrix_kernel(limit_reports, setting):
    """Limit 1: two rows already go dense. Limit 16: 9 and 12 rows still go dense, never to the 8-row kernel."""
    for n, report in limit_reports[setting].items():
        assert "error" not in report and report["rel"] < 1e-5, (n, report)
