"""torch.ops.zeb_trellis: registration (opcheck), equality with the direct module call, a NumPy
reference where it is cheap, and torch.compile(fullgraph=True) against eager, over one table of samples."""

import functools
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch.library import opcheck

import reference as ref
from conftest import C, available_tiers
from zeb_trellis import ops

# opcheck and torch.compile call a deprecated torch.jit decorator internally.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:torch.jit._script")

zt = torch.ops.zeb_trellis
M, K = 64, 128
DIRECT = {
    "decompress": C.zeb_decompress_trellis_3inst_cpu,
    "matvec": C.zeb_decode_matvec_trellis_3inst_cpu,
    "matvec_out": C.zeb_decode_matvec_trellis_3inst_cpu,
    "matmul": C.zeb_decode_matmul_trellis_3inst_cpu,
    "matmul_out": C.zeb_decode_matmul_trellis_3inst_cpu,
    "blockdiag_fht": C.zeb_blockdiag_fht_cpu,
    "fused_linear": C.zeb_fused_linear_trellis_3inst_cpu,
    "fused_linear_rvq2": C.zeb_fused_linear_trellis_3inst_rvq2_cpu,
    "fused_moe": C.zeb_fused_moe_trellis_3inst_cpu,
    "int8_linear": torch.ops.zeb_trellis.int8_linear.default,  # registered from C++ alone
}


def meta(blocks):
    return torch.from_numpy(ref.meta_table(blocks))


@functools.lru_cache(maxsize=None)
def inputs():
    rng = np.random.default_rng(11)
    g = torch.Generator().manual_seed(11)
    P = {R: torch.from_numpy(ref.random_packed(rng, M, K, R)) for R in (1, 2, 3, 4)}
    sign = lambda *s: torch.randint(0, 2, s, generator=g).float() * 2 - 1
    X = {B: torch.randn(B, K, generator=g) for B in (1, 2, 3, 4, 5, 8, 12)}
    E, H, I = 4, 128, 64
    moe = dict(w13_trellis_packed=torch.stack([torch.from_numpy(ref.random_packed(rng, 2 * I, H, 2)) for _ in range(E)]),
               w13_SU=sign(E, 2 * I), w13_SV=sign(H), w13_Wscale=torch.full((E,), 0.07),
               w2_trellis_packed=torch.stack([torch.from_numpy(ref.random_packed(rng, H, I, 3)) for _ in range(E)]),
               w2_SU=sign(E, H), w2_SV=sign(I), w2_Wscale=torch.full((E, 1), 0.1),
               hidden_size=H, intermediate_size=I, w13_out_features=2 * I,
               blocks_n_w13_meta=meta([(0, 64), (64, 64)]), blocks_m_w13_meta=meta([(0, 128)]),
               blocks_n_w2_meta=meta([(0, 64)]), blocks_m_w2_meta=meta([(0, 128)]))
    # an int8 head whose width leaves a tail after the 16-element runs
    W8 = torch.randint(-127, 128, (70, 100), generator=g, dtype=torch.int8)
    return dict(P=P, X=X, sv=sign(K), su=sign(M), mn=meta([(0, 64), (64, 64)]), mm=meta([(0, 32), (32, 32)]),
                moe=moe, x_moe=torch.randn(6, H, generator=g), wts=torch.rand(6, 2, generator=g),
                W8=W8, s8=torch.rand(70, generator=g), x8=torch.randn(9, 100, generator=g))


def moe_args(x, ids, wts, act):
    d = inputs()["moe"]
    return (x, ids, wts, *list(d.values()), act)


def samples():
    """(op name, args, kwargs), by id (small tensors: cheap to build when the tests are collected)."""
    S = inputs()
    P, X, sv, su, mn, mm = S["P"], S["X"], S["sv"], S["su"], S["mn"], S["mm"]
    lin = lambda x, p, ws: (x, sv, su, p, mn, mm, ws, K, M, K, M)
    rvq = lambda x, p, p2, ws, irs: (x, sv, su, p, p2, mn, mm, ws, irs, K, M, K, M)
    ids = torch.tensor([[0, 1], [1, -1], [3, 3], [2, 4], [0, 2], [1, 3]])
    return {
        "decompress-R2": ("decompress", (P[2], M, K), {}),
        "decompress-R1": ("decompress", (P[1], M, K), {"allow_r1": True}),
        "decompress-R4": ("decompress", (P[4], M, K), {}),
        "matvec-R3": ("matvec", (X[1][0], P[3], M, K), {"wscale": 0.5}),
        "matvec-row": ("matvec", (X[1], P[2], M, K), {}),
        "matvec_out": ("matvec_out", (X[1][0], P[4], M, K, 0.5, torch.zeros(M)), {}),
        "matvec_out-accum-R1": ("matvec_out", (X[1][0], P[1], M, K, 0.25, torch.randn(M)), {"accum": True}),
        "matmul-B1": ("matmul", (X[1], P[2], M, K), {}),
        "matmul-B8": ("matmul", (X[8], P[4], M, K, 2.0), {}),
        "matmul_out": ("matmul_out", (X[3], P[3], M, K, 1.0, torch.zeros(3, M)), {}),
        "matmul_out-accum-R1": ("matmul_out", (X[5], P[1], M, K, 0.5, torch.randn(5, M)), {"accum": True}),
        "fht": ("blockdiag_fht", (X[3], mn), {}),
        "fht-partial": ("blockdiag_fht", (X[2][:, :100].contiguous(), meta([(0, 64), (64, 32)])), {}),
        "linear-B1": ("fused_linear", lin(X[1], P[2], 0.1), {}),
        "linear-B4-fp16": ("fused_linear", lin(X[4].half(), P[3], 0.1), {}),
        "linear-B12-dense": ("fused_linear", lin(X[12], P[4], 0.1), {}),
        "rvq2-B2": ("fused_linear_rvq2", rvq(X[2], P[2], P[1], 0.1, 0.5), {}),
        "rvq2-B1": ("fused_linear_rvq2", rvq(X[1], P[3], P[2], 0.1, 0.25), {}),
        "rvq2-B12-dense": ("fused_linear_rvq2", rvq(X[12], P[4], P[2], 0.1, 0.5), {}),
        "moe-silu": ("fused_moe", moe_args(S["x_moe"], ids, S["wts"], 0), {}),
        "moe-gelu-1token": ("fused_moe", moe_args(S["x_moe"][:1], ids[:1], S["wts"][:1], 1), {}),
        "moe-relu2-bf16": ("fused_moe", moe_args(S["x_moe"].bfloat16(), ids.int(), S["wts"], 2), {}),
        "int8-B1": ("int8_linear", (S["x8"][:1], S["W8"], S["s8"]), {}),
        "int8-B9": ("int8_linear", (S["x8"], S["W8"], S["s8"]), {}),
    }


SAMPLE_IDS = list(samples())


def clone(args, kwargs):
    c = lambda v: v.clone() if isinstance(v, torch.Tensor) else v
    return tuple(c(a) for a in args), {k: c(v) for k, v in kwargs.items()}


def run_op(name, args, kwargs):
    """The op's result; for the out forms, the written `out`."""
    args, kwargs = clone(args, kwargs)
    res = getattr(zt, name)(*args, **kwargs)
    return args[5] if name.endswith("_out") else res


def run_direct(name, args, kwargs):
    args, kwargs = clone(args, kwargs)
    if name.endswith("_out"):  # the module's own keywords
        x, p, m, k, ws, out = args
        return DIRECT[name](x, p, m, k, ws, out=out, **kwargs)
    return DIRECT[name](*args, **kwargs)


def reference(name, args, kwargs):
    """float64 NumPy result where it is cheap to state; None for the MoE block (see test_moe.py)."""
    a = [v.double().numpy() if isinstance(v, torch.Tensor) and v.is_floating_point() else v for v in args]
    W = lambda p: ref.decompress(p.numpy(), M, K, p.shape[1] // 16).astype(np.float64)
    if name == "decompress":
        return W(args[0])
    if name in ("matvec", "matmul", "matvec_out", "matmul_out"):
        ws = args[4] if len(args) > 4 else kwargs.get("wscale", 1.0)
        y = (a[0].reshape(-1, K) @ W(args[1]).T * ws).reshape(args[5].shape if name.endswith("_out") else
                                                              (M,) if name == "matvec" else (-1, M))
        return y + a[5] if kwargs.get("accum") else y
    if name == "blockdiag_fht":
        return a[0] @ ref.blockdiag(a[0].shape[1], args[1].numpy()).T
    if name == "fused_linear":
        return ref.fused_linear(a[0], a[1], a[2], W(args[3]), args[4].numpy(), args[5].numpy(), args[6])
    if name == "fused_linear_rvq2":
        return ref.fused_linear(a[0], a[1], a[2], W(args[3]), args[5].numpy(), args[6].numpy(), args[7],
                                W2=W(args[4]), inv_rs2=args[8])
    if name == "int8_linear":
        return ref.int8_head(args[0].numpy(), args[1].numpy(), args[2].numpy())
    return None


@pytest.mark.parametrize("sid", SAMPLE_IDS)
def test_opcheck(sid):
    name, args, kwargs = samples()[sid]
    opcheck(getattr(zt, name).default, *clone(args, kwargs))


@pytest.mark.parametrize("sid", SAMPLE_IDS)
def test_same_as_module_and_reference(sid):
    name, args, kwargs = samples()[sid]
    got = run_op(name, args, kwargs)
    assert torch.equal(got, run_direct(name, args, kwargs))
    assert got.dtype == (torch.float16 if name == "decompress" else torch.float32)
    want = reference(name, args, kwargs)
    if want is not None:
        scale = max(np.abs(want).max(), 1.0)
        torch.testing.assert_close(got.double() / scale, torch.from_numpy(want) / scale, rtol=0, atol=2e-5)


def test_schemas_declare_exactly_the_out_mutation():
    assert set(ops.OPS) == set(DIRECT)
    for name in ops.OPS:
        schema = getattr(zt, name).default._schema
        written = [a.name for a in schema.arguments if a.alias_info is not None and a.alias_info.is_write]
        assert written == (["out"] if name.endswith("_out") else []), name
        assert len(schema.returns) == (0 if name.endswith("_out") else 1), name


@pytest.mark.parametrize("sid", ["linear-B4-fp16", "rvq2-B2", "moe-silu"])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_fused_layers_run_on_inputs_that_require_grad_and_refuse_backward(sid, n_threads, threads):
    """Registered from C++: a forward on inputs that require grad gives the same values, and a backward
    that reaches the operator raises instead of leaving a gradient silently missing; on two threads the
    experts run in parallel, on workers whose grad mode is their own."""
    threads(n_threads)
    name, args, kwargs = samples()[sid]
    want = getattr(zt, name)(*args, **kwargs)
    x = args[0].detach().float().requires_grad_()
    got = getattr(zt, name)(x.to(args[0].dtype), *args[1:], **kwargs)
    assert got.requires_grad and torch.equal(got.detach(), want)
    with pytest.raises(RuntimeError, match=f"zeb_trellis::{name} has no autograd formula"):
        got.sum().backward()
    with torch.no_grad():
        assert not getattr(zt, name)(x.to(args[0].dtype), *args[1:], **kwargs).requires_grad


def test_the_fused_operators_reach_their_kernels_without_torch_s_compiler():
    """In a fresh process, the first call of each fused operator does not import torch._dynamo (a Python
    operator's wrapper does, for about a second: the first token of a mixture of experts waited for it)."""
    code = ("import sys, torch\n"
            "from zeb_trellis import TrellisLinear, TrellisMoE\n"
            "TrellisLinear(64, 64, 3)(torch.randn(2, 64))\n"
            "TrellisLinear(64, 64, 3, residual_bits=2)(torch.randn(1, 64))\n"
            "TrellisMoE(4, 64, 64)(torch.randn(3, 64), torch.tensor([[0, 1]] * 3), torch.full((3, 2), 0.5))\n"
            "torch.ops.zeb_trellis.int8_linear(torch.randn(1, 64), torch.ones(8, 64, dtype=torch.int8), "
            "torch.ones(8))\n"
            "print('torch._dynamo' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False", out.stderr


# One compiled function per operator: its first sample, fullgraph (no graph break), against eager.
@pytest.mark.parametrize("sid", ["decompress-R2", "matvec-R3", "matvec_out-accum-R1", "matmul-B8",
                                 "matmul_out-accum-R1", "fht", "linear-B4-fp16", "rvq2-B2", "moe-silu", "int8-B9"])
def test_compiled_matches_eager(sid):
    name, args, kwargs = samples()[sid]
    op = getattr(zt, name)

    def fn(*a):
        if name.endswith("_out"):
            op(*a, **kwargs)
            y = a[5]
        else:
            y = op(*a, **kwargs)
        return y, y[-1]  # the view is laid out from the fake's shape: a wrong fake shows here

    torch._dynamo.reset()
    compiled = torch.compile(fn, fullgraph=True)
    eager_args, _ = clone(args, {})
    compiled_args, _ = clone(args, {})
    for got, want in zip(compiled(*compiled_args), fn(*eager_args)):
        assert got.shape == want.shape and torch.equal(got, want)
    if name.endswith("_out"):  # the caller's tensor itself was written
        assert torch.equal(compiled_args[5], eager_args[5])


@pytest.mark.parametrize("name, args, message", [
    ("matmul", lambda S: (S["X"][12], S["P"][2], M, K), "fused CPU GEMM handles B <= 8 (got 12)"),
    ("decompress", lambda S: (S["P"][1], M, K), "supports R (bits/weight) 2-4, got 1"),
    ("fused_linear_rvq2", lambda S: (S["X"][2], S["sv"], S["su"], S["P"][2], S["P"][1], S["mn"], S["mm"], 0.1, 0.0,
                                     K, M, K, M), "half-configured: packed2 is present"),
], ids=["matmul-B12", "decompress-R1", "rvq2-half"])
def test_errors_are_the_modules(name, args, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(zt, name)(*args(inputs()))


@pytest.mark.parametrize("x, w, s, message", [
    (torch.randn(2, 100).double(), None, None, "x must be a CPU float32"),
    (torch.randn(2, 99), None, None, "x has 99 columns, weight 100"),
    (None, torch.zeros(70, 100), None, "weight must be a CPU int8"),
    (None, None, torch.ones(69), "scale must be a CPU float32 tensor of 70"),
    (None, None, torch.ones(70, dtype=torch.bfloat16), "scale must be a CPU float32"),
])
def test_int8_linear_refuses_what_it_cannot_read(x, w, s, message):
    S = inputs()
    with pytest.raises(RuntimeError, match=message):
        zt.int8_linear(S["x8"] if x is None else x, S["W8"] if w is None else w, S["s8"] if s is None else s)


@pytest.mark.parametrize("k", [100, 2048, 4500])  # a tail after the vectors; one exact chunk; three chunks
def test_int8_linear_is_its_definition_in_every_tier(k):
    """The int8 head sums its integer products exactly, so every tier gives the same bits, which are the
    reference's within the float scaling (and, past 2048 columns, the float sum of the chunks)."""
    g = torch.Generator().manual_seed(k)
    x = torch.randn(9, k, generator=g) * torch.logspace(-2, 2, k)
    w = torch.randint(-127, 128, (40, k), generator=g, dtype=torch.int8)
    s = torch.rand(40, generator=g)
    previous = C.zeb_cpu_active_isa()
    try:
        outs = {}
        for tier in available_tiers():
            C.zeb_cpu_set_isa(tier)
            outs[tier] = zt.int8_linear(x, w, s)
    finally:
        C.zeb_cpu_set_isa(previous)
    first = next(iter(outs.values()))
    assert all(torch.equal(o, first) for o in outs.values()), list(outs)
    want = ref.int8_head(x.numpy(), w.numpy(), s.numpy())
    np.testing.assert_allclose(first.double().numpy(), want, rtol=1e-6, atol=1e-6 * np.abs(want).max())
