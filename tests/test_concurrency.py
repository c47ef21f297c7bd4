"""Operators called from several Python threads, with settings changed between calls.

Each scenario runs in a fresh interpreter (a crash there is reported as the signal that ended it):

* stress: Python threads call every operator over and over while another thread switches the tier,
  the decode variant and torch's thread count between their calls; every result must equal, bit
  for bit (or to fp32 rounding where torch's dense matrix multiply is involved), the single-threaded
  result of one of the tiers, which are checked against tests/reference.py first;
* first use: in a process where nothing of the module has run yet, many threads make their first
  call at the same moment (tables, tier resolution, batch limit);
* first use inside worker threads: the first call is a mixture of experts that runs its experts in
  parallel, so the tier and the batch limit are first resolved on torch's worker threads;
* the decode variant switched while products run: torch's dispatcher releases the interpreter lock
  for the fused layer's kernel, so the setter really runs while kernels read the setting.

Bounded for CI: ZEB_STRESS_ROUNDS (default 20) rounds per thread, stopped early after
ZEB_STRESS_SECONDS (default 60).
"""

import json
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch

import reference as ref
import zeb_trellis

# Nothing here may call into the module at import: the first-use scenarios import this file.
C = zeb_trellis._C_cpu
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
TIER_NAMES = ("scalar", "avx2", "avx512", "avx512fp16")
M, K = 64, 128


def meta(blocks):
    return torch.from_numpy(ref.meta_table(blocks))


def workload(seed=0):
    """name -> (call, exact): every operator on fixed inputs; exact False where torch's dense matmul runs."""
    g = np.random.default_rng(seed)
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a))  # noqa: E731
    randn = lambda *s: t(g.standard_normal(s).astype(np.float32))  # noqa: E731
    signs = lambda *s: t(g.choice([-1.0, 1.0], s).astype(np.float32))  # noqa: E731
    p1, p2, p3 = (t(ref.random_packed(g, M, K, R)) for R in (1, 2, 3))
    x, X3, X4, X12, out0 = randn(K), randn(3, K), randn(4, K), randn(12, K), randn(M)
    sv, su, mk, mm = signs(K), signs(M), meta([(0, 64), (64, 64)]), meta([(0, 32), (32, 32)])
    # Mixture of experts: 4 experts, hidden 64, intermediate 64; 6 tokens, 2 slots each.
    E, H, I = 4, 64, 64
    moe = dict(x=randn(6, H), topk_ids=t(np.array([[0, 1], [2, 3], [1, 2], [3, 0], [0, -1], [2, 2]])),
               topk_weights=t(g.uniform(0.1, 1, (6, 2)).astype(np.float32)),
               w13_trellis_packed=t(np.stack([ref.random_packed(g, 2 * I, H, 2) for _ in range(E)])),
               w13_SU=signs(E, 2 * I), w13_SV=signs(H), w13_Wscale=t(np.full(E, 0.07, np.float32)),
               w2_trellis_packed=t(np.stack([ref.random_packed(g, H, I, 3) for _ in range(E)])),
               w2_SU=signs(E, H), w2_SV=signs(I), w2_Wscale=t(np.full(E, 0.1, np.float32)), hidden_size=H,
               intermediate_size=I, w13_out_features=2 * I, blocks_n_w13_meta=meta([(0, 64)]),
               blocks_m_w13_meta=meta([(0, 128)]), blocks_n_w2_meta=meta([(0, 32), (32, 32)]),
               blocks_m_w2_meta=meta([(0, 64)]), activation_type=0)

    def accum():
        out = out0.clone()
        return C.zeb_decode_matvec_trellis_3inst_cpu(x, p1, M, K, 0.25, out=out, accum=True)

    def fused(X):
        return C.zeb_fused_linear_trellis_3inst_cpu(X, sv, su, p2, mk, mm, 0.5, K, M, K, M)

    def rvq2(X):
        return C.zeb_fused_linear_trellis_3inst_rvq2_cpu(X, sv, su, p3, p1, mk, mm, 0.5, 0.25, K, M, K, M)

    ops = {
        "decompress": (lambda: C.zeb_decompress_trellis_3inst_cpu(p3, M, K), True),
        "matvec": (lambda: C.zeb_decode_matvec_trellis_3inst_cpu(x, p2, M, K, 0.5), True),
        "matvec-accum": (accum, True),
        "matmul": (lambda: C.zeb_decode_matmul_trellis_3inst_cpu(X4, p3, M, K, 0.5), True),
        "fht": (lambda: C.zeb_blockdiag_fht_cpu(X4, mk), True),
        "fused-1": (lambda: fused(X4[:1]), True),
        "fused-4": (lambda: fused(X4), True),
        "fused-12": (lambda: fused(X12), False),
        "rvq2-3": (lambda: rvq2(X3), True),
        "rvq2-12": (lambda: rvq2(X12), False),
        "moe": (lambda: C.zeb_fused_moe_trellis_3inst_cpu(**moe), False),
    }
    inputs = dict(p1=p1, p2=p2, p3=p3, x=x, X3=X3, X4=X4, X12=X12, out0=out0, sv=sv, su=su, mk=mk, mm=mm)
    return ops, inputs


def same(y, want, exact):
    if exact:
        return torch.equal(y, want)
    return y.shape == want.shape and float((y - want).abs().max()) <= 1e-5 * float(want.abs().max())


def check_against_reference(results, inputs):
    """Results of one tier against the NumPy reference (fp32 rounding)."""
    n = {k: v.double().numpy() for k, v in inputs.items()}
    W1, W2, W3 = (ref.decompress(inputs[p].numpy(), M, K, R) for p, R in (("p1", 1), ("p2", 2), ("p3", 3)))
    want = {
        "decompress": W3, "matvec": 0.5 * W2 @ n["x"], "matvec-accum": n["out0"] + 0.25 * W1 @ n["x"],
        "matmul": 0.5 * n["X4"] @ W3.T, "fht": n["X4"] @ ref.blockdiag(K, inputs["mk"].numpy()).T,
        "fused-4": ref.fused_linear(n["X4"], n["sv"], n["su"], W2, inputs["mk"].numpy(), inputs["mm"].numpy(), 0.5),
        "rvq2-12": ref.fused_linear(n["X12"], n["sv"], n["su"], W3, inputs["mk"].numpy(), inputs["mm"].numpy(),
                                    0.5, W1, 0.25),
    }
    for name, w in want.items():
        y = results[name].double().numpy()
        err = np.abs(y - w).max() / np.abs(w).max()
        assert err < 1e-5, f"{name}: relative error {err:.3g} against the reference"


def child_stress(n_threads=4):
    """Threads call the operators while a controller switches tier, decode variant and thread count."""
    rounds = int(os.environ.get("ZEB_STRESS_ROUNDS", "20"))
    budget = float(os.environ.get("ZEB_STRESS_SECONDS", "60"))
    torch.set_num_threads(2)
    tiers = [t for t in TIER_NAMES if C.zeb_cpu_isa_available(t)]
    ops, inputs = workload()
    expected = {name: [] for name in ops}
    for tier in tiers:
        C.zeb_cpu_set_isa(tier)
        per_variant = []
        for variant in ("arith", "lut"):
            C.zeb_cpu_set_decode_variant(variant)
            per_variant.append({name: call() for name, (call, _) in ops.items()})
        for name, (_, exact) in ops.items():
            assert same(per_variant[0][name], per_variant[1][name], exact), f"{tier}: variants differ on {name}"
            expected[name].append(per_variant[0][name])
        check_against_reference(per_variant[0], inputs)
    C.zeb_cpu_set_isa("auto")
    C.zeb_cpu_set_decode_variant("auto")

    errors, calls, done = [], [0] * n_threads, threading.Event()
    stop = time.monotonic() + budget
    barrier = threading.Barrier(n_threads + 1)
    names = sorted(ops)

    def worker(i):
        rng = random.Random(i)
        barrier.wait()
        try:
            for _ in range(rounds):
                if time.monotonic() > stop:
                    break
                for name in rng.sample(names, len(names)):
                    call, exact = ops[name]
                    y = call()
                    calls[i] += 1
                    if not any(same(y, w, exact) for w in expected[name]):
                        errors.append(f"thread {i}: {name} matches no tier's single-threaded result")
        except Exception as e:  # noqa: BLE001 - reported to the parent
            errors.append(f"thread {i}: {type(e).__name__}: {e}")

    def controller():
        rng = random.Random(1234)
        barrier.wait()
        while not done.is_set():
            what = rng.randrange(3)
            if what == 0:
                C.zeb_cpu_set_isa(rng.choice(tiers + ["auto"]))
            elif what == 1:
                C.zeb_cpu_set_decode_variant(rng.choice(["auto", "arith", "lut"]))
            else:
                torch.set_num_threads(rng.randint(1, 4))
            time.sleep(0.0005)

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(n_threads)]
    ctl = threading.Thread(target=controller)
    for th in workers + [ctl]:
        th.start()
    for th in workers:
        th.join()
    done.set()
    ctl.join()
    print(json.dumps({"calls": calls, "errors": errors[:10], "tiers": tiers}))


def first_calls():
    """name -> call for the first use: every function of the module (tier setter excluded)."""
    ops, inputs = workload()
    calls = {name: call for name, (call, _) in ops.items()}
    calls.update({
        "lut": C.zeb_trellis_3inst_lut_cpu,
        "active_isa": C.zeb_cpu_active_isa,
        "isa_available": lambda: C.zeb_cpu_isa_available("avx2"),
        "kernel_supported": lambda: C.zeb_trellis_cpu_kernel_supported(64, 128),
        "variant": lambda: C.zeb_cpu_set_decode_variant("lut"),
    })
    return calls, ops


# Calls that reach the kernel table, and so fail while ZEB_CPU_ISA names no usable tier.
NEEDS_TIER = {"decompress", "matvec", "matvec-accum", "matmul", "fused-1", "fused-4", "fused-12", "rvq2-3",
              "rvq2-12", "moe", "active_isa"}


def child_first_use(n_repeats=2):
    """All threads make their first call at the same moment; then each result is checked in one thread."""
    calls, ops = first_calls()
    names = sorted(calls) * n_repeats
    results = [None] * len(names)
    barrier = threading.Barrier(len(names))

    def first(i):
        barrier.wait()
        try:
            results[i] = ("ok", calls[names[i]]())
        except Exception as e:  # noqa: BLE001
            results[i] = (type(e).__name__, str(e))

    threads = [threading.Thread(target=first, args=(i,)) for i in range(len(names))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()

    errors = []
    bad_tier = os.environ.get("ZEB_CPU_ISA", "") not in ("", "auto", *TIER_NAMES)
    for name, (kind, value) in zip(names, results):
        if bad_tier and name in NEEDS_TIER:
            if kind != "RuntimeError" or "zeb CPU isa tier" not in value:
                errors.append(f"{name}: expected the tier error, got {kind}: {value}")
        elif kind != "ok":
            errors.append(f"{name}: {kind}: {value}")
    if bad_tier:
        C.zeb_cpu_set_isa("scalar")
    # The same calls again, one at a time: the results must not differ.
    for name, (kind, value) in zip(names, results):
        if name in ops and kind == "ok" and not same(value, ops[name][0](), ops[name][1]):
            errors.append(f"{name}: first result differs from a later single-threaded one")
    lut = [value for name, (kind, value) in zip(names, results) if name == "lut" and kind == "ok"]
    want = ref.decode_3inst(np.arange(65536))
    errors += ["lut: table differs from the 3INST decode" for v in lut if not np.array_equal(v.float().numpy(), want)]
    print(json.dumps({"errors": errors, "active": C.zeb_cpu_active_isa()}))


def child_first_use_in_workers():
    """The first call runs four experts in parallel on torch's worker threads."""
    torch.set_num_threads(4)
    ops, _ = workload()
    call = ops["moe"][0]
    errors = []
    bad_tier = os.environ.get("ZEB_CPU_ISA", "") not in ("", "auto", *TIER_NAMES)
    try:
        first = call()
        if bad_tier:
            errors.append("an unusable ZEB_CPU_ISA did not fail the first call")
    except RuntimeError as e:
        if not bad_tier or "zeb CPU isa tier" not in str(e):
            errors.append(f"RuntimeError: {e}")
        C.zeb_cpu_set_isa("scalar")
        first = call()
    for n in (4, 1, 3):
        torch.set_num_threads(n)
        if not same(call(), first, False):
            errors.append(f"result with {n} threads differs from the first")
    print(json.dumps({"errors": errors, "active": C.zeb_cpu_active_isa()}))


def child_variant_during_products(calls_per_tier=60):
    """One thread switches the decode variant without pause while another runs the fused layer
    through torch.ops on every available tier and through each kernel (matvec, matmul, wide)."""
    torch.set_num_threads(2)
    g = np.random.default_rng(5)
    m = k = 1024
    packed = torch.from_numpy(ref.random_packed(g, m, k, 2))
    signs = lambda n: torch.from_numpy(g.choice([-1.0, 1.0], n).astype(np.float32))  # noqa: E731
    sv, su, blocks = signs(k), signs(m), meta([(0, 1024)])
    xs = [torch.from_numpy(g.standard_normal((b, k)).astype(np.float32)) for b in (1, 4, 12)]
    fused = lambda x: torch.ops.zeb_trellis.fused_linear(x, sv, su, packed, blocks, blocks, 0.05, k, m, k, m)  # noqa: E731
    errors, overlapping, done = [], [0], threading.Event()
    busy = threading.Event()  # set while a product is inside the kernel call

    def switcher():
        variants = ("arith", "lut", "auto")
        i = 0
        while not done.is_set():
            C.zeb_cpu_set_decode_variant(variants[i % 3])
            i += 1
            if busy.is_set():
                overlapping[0] += 1

    tiers = [t for t in TIER_NAMES if C.zeb_cpu_isa_available(t)]
    for tier in tiers:
        C.zeb_cpu_set_isa(tier)
        want = []
        for x in xs:
            C.zeb_cpu_set_decode_variant("arith")
            a = fused(x)
            C.zeb_cpu_set_decode_variant("lut")
            if not torch.equal(a, fused(x)):
                errors.append(f"{tier}: the variants differ at batch {len(x)}")
            want.append(a)
        done.clear()
        th = threading.Thread(target=switcher)
        th.start()
        try:
            for i in range(calls_per_tier):
                j = i % len(xs)
                busy.set()
                y = fused(xs[j])
                busy.clear()
                if not torch.equal(y, want[j]):
                    errors.append(f"{tier}: batch {len(xs[j])} differs from both variants' result")
        finally:
            done.set()
            th.join()
    print(json.dumps({"errors": errors[:10], "tiers": tiers, "overlapping": overlapping[0]}))


# ---- the tests: each scenario in a fresh interpreter ----

def run_child(function, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in ("ZEB_CPU_ISA", "ZEB_TRELLIS_CPU_BATCH_MAX")}
    full_env.update(env or {})
    code = f"import sys; sys.path.insert(0, {TESTS_DIR!r}); import test_concurrency as t; t.{function}()"
    timeout = 300 + float(os.environ.get("ZEB_STRESS_SECONDS", "60"))
    p = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=timeout,
                       cwd=TESTS_DIR)
    assert p.returncode >= 0, f"{function} {env}: killed by signal {-p.returncode}\n{p.stderr[-3000:]}"
    assert p.returncode == 0, f"{function} {env}: exit code {p.returncode}\n{p.stderr[-3000:]}"
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_threads_with_setting_changes_between_calls():
    report = run_child("child_stress")
    print(f"\n[stress] calls per thread {report['calls']}, tiers {report['tiers']}")
    assert not report["errors"], "\n".join(report["errors"])
    assert all(n > 0 for n in report["calls"])


ENVS = [{}, {"ZEB_CPU_ISA": "scalar", "ZEB_TRELLIS_CPU_BATCH_MAX": "2"}, {"ZEB_CPU_ISA": "AVX2"}]


@pytest.mark.parametrize("env", ENVS, ids=["auto", "scalar-batch2", "unknown-tier"])
def test_first_use_from_many_threads(env):
    report = run_child("child_first_use", env)
    assert not report["errors"], "\n".join(report["errors"])
    if env.get("ZEB_CPU_ISA") == "scalar":
        assert report["active"] == "scalar"


def test_decode_variant_switched_while_products_run():
    report = run_child("child_variant_during_products")
    assert not report["errors"], "\n".join(report["errors"])
    # The switcher ran while products were inside their kernels, not only between them.
    assert report["overlapping"] > 0, report


@pytest.mark.parametrize("env", ENVS, ids=["auto", "scalar-batch2", "unknown-tier"])
def test_first_use_inside_worker_threads(env):
    report = run_child("child_first_use_in_workers", env)
    assert not report["errors"], "\n".join(report["errors"])
