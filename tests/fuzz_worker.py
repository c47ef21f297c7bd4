#!/usr/bin/env python3
"""Property-based fuzzing of every function of zeb_trellis._C_cpu, run in its own interpreter.

tests/test_fuzz.py starts this script as a subprocess, so that a call which kills the process (a
signal) ends only this worker; the parent then names the case from the last line of the log file.

    python tests/fuzz_worker.py --fns matvec,matmul --examples 200 --seed 0 --log /tmp/log
    python tests/fuzz_worker.py --cases cases.json    # a JSON list of case descriptions, one result line each

Hypothesis generates JSON case descriptions (function, arguments, how they are passed, a settings
prelude); the worker builds the arguments, predicts the outcome from the documented argument rules
(`predict`), makes the call and checks it:

* predicted valid: the call must return, and the result must match the NumPy reference
  (tests/reference.py) or the documented non-finite behaviour;
* predicted refusal: RuntimeError, TypeError or ValueError (TypeError for argument types), with
  every input tensor, including a caller's `out`, unchanged;
* not predictable (arguments the binding may or may not convert, tensors too large to allocate):
  any of those three exceptions, or a result with the right type, shape and dtype.

Any other exception is a failure. Before each call the case is appended to the log file (and
flushed). When a function's examples are done, stdout gets one JSON line with the number of calls
per outcome class ("ok-checked": returned and checked against the reference, "ok": returned where
the outcome was not predictable, or the exception class) and the property failures, each after
hypothesis has shrunk it.
"""

import argparse
import collections
import hashlib
import json
import math
import os
import re
import resource
import sys
import warnings
import zlib

import numpy as np
import torch
from hypothesis import HealthCheck, assume, given, seed as hypothesis_seed, settings, strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import reference as ref  # noqa: E402
import zeb_trellis  # noqa: E402

C = zeb_trellis._C_cpu
TIER_NAMES = ("scalar", "avx2", "avx512", "avx512fp16")
AVAILABLE = [t for t in TIER_NAMES if C.zeb_cpu_isa_available(t)]
NAN, INF = float("nan"), float("inf")
HUGE_BYTES = 2 ** 36        # tensors at least this large are never allocated (address-space limit below)
HUGE_DIMS = (2 ** 40, 2 ** 50)

warnings.filterwarnings("ignore")
np.seterr(all="ignore")


def _batch_max():
    """The documented reading of ZEB_TRELLIS_CPU_BATCH_MAX (strtoll, base 10; below 1 gives 1)."""
    value = os.environ.get("ZEB_TRELLIS_CPU_BATCH_MAX")
    if value is None:
        return 8
    match = re.match(r"[ \t\n\v\f\r]*([+-]?[0-9]+)", value)
    n = max(min(int(match.group(1)), 2 ** 63 - 1), -2 ** 63) if match else 0
    return n if n > 0 else 1


BATCH_MAX = _batch_max()
_ISA_ENV = os.environ.get("ZEB_CPU_ISA", "")
# False while ZEB_CPU_ISA names a tier that cannot be used and no zeb_cpu_set_isa call succeeded yet:
# every call that reaches the kernel table must then be refused.
STATE = {"tier_ok": _ISA_ENV in ("", "auto") or _ISA_ENV in AVAILABLE}

# ---------------------------------------------------------------------------------------------
# Signatures: Python name and (parameter, kind, default) in order. Kinds: T tensor, O tensor or
# None, I int, F float, B bool, S str.
REQ = object()
SIGS = {
    "decompress": ("zeb_decompress_trellis_3inst_cpu",
                   [("trellis_packed", "T", REQ), ("m", "I", REQ), ("k", "I", REQ), ("allow_r1", "B", False)]),
    "lut": ("zeb_trellis_3inst_lut_cpu", []),
    "kernel_supported": ("zeb_trellis_cpu_kernel_supported", [("m", "I", REQ), ("k", "I", REQ)]),
    "moe": ("zeb_fused_moe_trellis_3inst_cpu",
            [(n, "T", REQ) for n in ("x", "topk_ids", "topk_weights", "w13_trellis_packed", "w13_SU", "w13_SV",
                                     "w13_Wscale", "w2_trellis_packed", "w2_SU", "w2_SV", "w2_Wscale")]
            + [(n, "I", REQ) for n in ("hidden_size", "intermediate_size", "w13_out_features")]
            + [(n, "T", REQ) for n in ("blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
                                       "blocks_m_w2_meta")]
            + [("activation_type", "I", REQ)]),
    "active_isa": ("zeb_cpu_active_isa", []),
    "isa_available": ("zeb_cpu_isa_available", [("name", "S", REQ)]),
    "set_isa": ("zeb_cpu_set_isa", [("name", "S", REQ)]),
    "matvec": ("zeb_decode_matvec_trellis_3inst_cpu",
               [("x", "T", REQ), ("trellis_packed", "T", REQ), ("m", "I", REQ), ("k", "I", REQ),
                ("wscale", "F", 1.0), ("out", "O", None), ("accum", "B", False)]),
    "fht": ("zeb_blockdiag_fht_cpu", [("x", "T", REQ), ("meta", "T", REQ)]),
    "matmul": ("zeb_decode_matmul_trellis_3inst_cpu",
               [("x", "T", REQ), ("trellis_packed", "T", REQ), ("m", "I", REQ), ("k", "I", REQ),
                ("wscale", "F", 1.0), ("out", "O", None), ("accum", "B", False)]),
    "fused": ("zeb_fused_linear_trellis_3inst_cpu",
              [("x", "T", REQ), ("sv", "T", REQ), ("su", "T", REQ), ("trellis_packed", "T", REQ),
               ("blocks_n_meta", "T", REQ), ("blocks_m_meta", "T", REQ), ("wscale", "F", REQ),
               ("in_features", "I", REQ), ("out_features", "I", REQ), ("n_pad", "I", REQ), ("m_pad", "I", REQ)]),
    "rvq2": ("zeb_fused_linear_trellis_3inst_rvq2_cpu",
             [("x", "T", REQ), ("sv", "T", REQ), ("su", "T", REQ), ("trellis_packed", "T", REQ),
              ("trellis_packed2", "T", REQ), ("blocks_n_meta", "T", REQ), ("blocks_m_meta", "T", REQ),
              ("wscale", "F", REQ), ("inv_resid_scale2", "F", REQ), ("in_features", "I", REQ),
              ("out_features", "I", REQ), ("n_pad", "I", REQ), ("m_pad", "I", REQ)]),
    "variant": ("zeb_cpu_set_decode_variant", [("variant", "S", REQ)]),
}
assert sorted(n for _, (n, _) in SIGS.items()) == sorted(n for n in vars(C) if n.startswith("zeb_"))

# ---------------------------------------------------------------------------------------------
# Building arguments from their descriptions. A tensor is {"t": "tensor", "shape", "dtype", "fill",
# "view", "device"}; {"t": "wild", "v": kind} is a value of a wrong Python type; anything else is a
# plain JSON value (int, float, bool, str or None) passed as it is.

DTYPES = {n: getattr(torch, n) for n in ("float32", "float64", "float16", "bfloat16", "int8", "int16", "int32",
                                         "int64", "uint8", "bool", "complex64", "uint16", "float8_e4m3fn")}
SPECIALS = [NAN, INF, -INF, 1e30, -1e30, 1e-40, 0.0, -0.0]


def _fill(d, shape, dtype, rng):
    kind = d.get("fill", "randn")
    if kind == "words":
        a = rng.integers(-32768, 32768, shape)
    elif kind == "signs":
        a = rng.choice([-1.0, 1.0], shape)
    elif kind == "uniform":
        a = rng.uniform(0.05, 0.1, shape)
    elif kind == "ids":
        a = rng.integers(d["lo"], d["hi"], shape, endpoint=True)
    elif kind == "ints":
        a = rng.integers(-4, 300, shape)
    elif kind == "zeros":
        a = np.zeros(shape)
    elif kind == "values":
        v = d["values"]
        a = np.array(v, dtype=np.int64 if all(isinstance(e, int) for e in np.ravel(v)) else np.float64)
        a = a.reshape(shape)
    else:
        a = rng.standard_normal(shape)
        if kind == "special" and a.size:
            idx = rng.integers(0, a.size, d.get("n", 2))
            a.flat[idx] = rng.choice(SPECIALS, len(idx))
    t = torch.from_numpy(np.ascontiguousarray(a))
    if dtype == torch.float8_e4m3fn:
        t = t.float()
    return t.to(dtype)


def make_tensor(d, seed):
    shape, dtype, view = tuple(d["shape"]), DTYPES[d["dtype"]], d.get("view", "plain")
    if d.get("device") == "meta":
        return torch.empty(shape, dtype=dtype, device="meta")
    rng = np.random.default_rng(seed)
    if view == "expand_all":
        t = _fill(d, tuple(1 for _ in shape), dtype, rng).expand(shape)
    elif view == "expand0" and shape:
        t = _fill(d, (1,) + shape[1:], dtype, rng).expand(shape)
    elif view == "noncontig" and shape:
        t = _fill(d, shape[:-1] + (2 * shape[-1],), dtype, rng)[..., ::2]
    else:
        t = _fill(d, shape, dtype, rng)
        if view == "colmajor" and len(shape) >= 2:
            t = t.transpose(-1, -2).contiguous().transpose(-1, -2)
        elif view == "offset" and dtype not in (torch.uint16, torch.float8_e4m3fn):
            t = torch.cat([torch.zeros(3, dtype=dtype), t.reshape(-1)])[3:].view(shape)
        elif view == "neg" and dtype == torch.float32:
            # The same values seen through the negative bit (imaginary part of a conjugate view).
            t = torch.complex(torch.zeros_like(t), -t).conj().imag
    return t


def make_wild(kind):
    return {"none": None, "str": "x", "bytes": b"x", "list": [1, 2], "ndarray": np.zeros(4, np.float32),
            "float": 1.5, "nan": NAN, "bigint": 2 ** 70, "negint": -5, "bool": True, "complex": 1 + 2j,
            "object": object(), "t0f": torch.tensor(2.5), "t0i": torch.tensor(3), "t0b": torch.tensor(True),
            "t1": torch.ones(3)}[kind]


def build_value(d, seed, name):
    if isinstance(d, dict):
        if d["t"] == "tensor":
            return make_tensor(d, zlib.crc32(f"{seed}:{name}".encode()))
        return make_wild(d["v"])
    return d


def alias(base, d):
    """A float32 view of `numel` elements at `start` of base's memory (an argument or a buffer)."""
    flat = base.reshape(-1) if base.dtype == torch.float32 else base.view(torch.float32).reshape(-1)
    return flat[d["start"]:d["start"] + math.prod(d["shape"])].view(d["shape"])


def call_args(case):
    """The positional and keyword arguments of the call described by `case`."""
    _, params = SIGS[case["fn"]]
    vals = {n: build_value(d, case["seed"], n) for n, d in case.get("buffers", {}).items()}
    vals.update({n: build_value(d, case["seed"], n) for n, d in case["args"].items()
                 if not (isinstance(d, dict) and d["t"] == "alias")})
    vals.update({n: alias(vals[d["of"]], d) for n, d in case["args"].items()
                 if isinstance(d, dict) and d["t"] == "alias"})
    npos = case.get("npos", len(params))
    pos, kw = [], {}
    for i, (name, _, _) in enumerate(params):
        if name not in vals:
            continue
        if i < npos and len(pos) == i:
            pos.append(vals[name])
        else:
            kw[name] = vals[name]
    if "extra" in case:
        pos.append(build_value(case["extra"], case["seed"], "extra"))
    if case.get("unknown_kw"):
        kw["no_such_argument"] = 1
    return pos, kw


# ---------------------------------------------------------------------------------------------
# Predicting the outcome.

class Refuse(Exception):
    """The call must be refused (value: why)."""


class BadType(Refuse):
    """The binding must refuse the call with a TypeError."""


class Unknown(Exception):
    """The outcome cannot be predicted; only the invariants of a result are checked."""


class Unbuildable(Exception):
    """The description names arguments that cannot be made (e.g. a shape beyond int64)."""


def need(cond, why):
    if not cond:
        raise Refuse(why)


def convert(kind, v):
    """The value the binding passes on, BadType when it must refuse it, Unknown when it may do either."""
    if kind in ("T", "O"):
        if isinstance(v, torch.Tensor) or (kind == "O" and v is None):
            return v
        raise BadType(f"{type(v).__name__} for a tensor")
    if isinstance(v, torch.Tensor) and v.dim() == 0:
        raise Unknown("0-dim tensor for a number")
    if kind == "I":
        if isinstance(v, (bool, np.integer)) or (isinstance(v, int) and -2 ** 63 <= v < 2 ** 63):
            return int(v)
        raise BadType(f"{v!r} for an int")
    if kind == "F":
        if isinstance(v, (bool, int, float, np.integer, np.floating)):
            return float(v)
        raise BadType(f"{v!r} for a float")
    if kind == "B":
        if v is None or isinstance(v, (bool, int, float, np.bool_)):
            return bool(v)
        if isinstance(v, str):
            raise BadType("str for a bool")
        raise Unknown(f"{type(v).__name__} for a bool")
    if isinstance(v, str):
        return v
    if isinstance(v, bytes):
        raise Unknown("bytes for a str")
    raise BadType(f"{type(v).__name__} for a str")


def bind(fn, pos, kw):
    _, params = SIGS[fn]
    if len(pos) > len(params):
        raise BadType("too many positional arguments")
    bound = {}
    for (name, _, _), v in zip(params, pos):
        bound[name] = v
    for name, v in kw.items():
        if name not in [p[0] for p in params] or name in bound:
            raise BadType(f"bad keyword {name}")
        bound[name] = v
    out = {}
    for name, kind, default in params:
        if name not in bound:
            if default is REQ:
                raise BadType(f"missing {name}")
            out[name] = default
        else:
            out[name] = convert(kind, bound[name])
    return out


def cpu(t):
    return t.device.type == "cpu"


def huge(t):
    return t.numel() * t.element_size() >= HUGE_BYTES


def alloc(nbytes):
    need(nbytes < HUGE_BYTES, f"allocation of {nbytes} bytes")


def need_tier():
    need(STATE["tier_ok"], "ZEB_CPU_ISA names an unusable tier and no tier was set")


def overlaps(a, b):
    """Whether two CPU tensors share any byte of memory."""
    if a.numel() == 0 or b.numel() == 0 or not (cpu(a) and cpu(b)):
        return False

    def span(t):
        last = sum((n - 1) * s for n, s in zip(t.shape, t.stride()))
        return t.data_ptr(), t.data_ptr() + (last + 1) * t.element_size()
    (a0, a1), (b0, b1) = span(a), span(b)
    return a0 < b1 and b0 < a1


def supported(m, k):
    return m > 0 and k > 0 and m % 32 == 0 and k % 64 == 0


def packed_bits(p, lo):
    need(p.dim() == 2, "packed not 2-D")
    R = p.shape[1] // 16
    need(lo <= R <= 4 and p.shape[1] == 16 * R, f"packed columns {p.shape[1]}")
    return R


def need_tiles(p, m, k):
    need(supported(m, k), f"shape rule ({m}, {k})")
    need(p.shape[0] == (m // 16) * (k // 16), f"packed rows {p.shape[0]} for ({m}, {k})")


def f64(t):
    """Values of a CPU tensor as float64 NumPy (through fp32 when the operator converts to fp32)."""
    return t.detach().resolve_neg().to(torch.float32).to(torch.float64).numpy()


def f32(v):
    return float(np.float32(v))


def extreme(v):
    """Finite factors so large or so small (subnormal) that fp32 results lose their relative precision."""
    a = np.abs(np.asarray(v, dtype=np.float64))
    a = a[np.isfinite(a)]
    return bool(np.any((a > 1e20) | ((a > 0) & (a < 1e-20))))


def meta_rows(meta, n, name="meta"):
    need(meta.dtype == torch.int32 and meta.dim() == 2 and meta.shape[1] == 4 and cpu(meta), f"{name} type")
    need(not huge(meta), f"{name} too large")
    rows = meta.contiguous().numpy().astype(np.int64)
    for off, bs in rows[:, :2]:
        need(bs > 0 and bs & (bs - 1) == 0 and off >= 0 and off + bs <= n, f"{name} block ({off}, {bs}) in {n}")
    return rows


_H = {}
_W = collections.OrderedDict()


def apply_blocks(a, rows):
    """The blocks of a meta table applied in order to each row of a (float64 copy)."""
    a = np.array(a, dtype=np.float64, copy=True)
    for off, bs in rows[:, :2]:
        if bs not in _H:
            _H[bs] = ref.hadamard(int(bs))
        a[:, off:off + bs] = a[:, off:off + bs] @ _H[bs].T
    return a


def decompressed(p, m, k, R):
    words = p.contiguous().numpy()
    key = (hashlib.sha1(words.tobytes()).hexdigest(), m, k, R)
    if key not in _W:
        _W[key] = ref.decompress(words, m, k, R).astype(np.float64)
        while len(_W) > 64:
            _W.popitem(last=False)
    return _W[key]


def expect_tensor(res, dtype, shape):
    assert isinstance(res, torch.Tensor), f"result is {type(res).__name__}"
    assert res.dtype == dtype and tuple(res.shape) == tuple(shape) and cpu(res) and res.is_contiguous(), \
        f"result {res.dtype} {tuple(res.shape)} {res.device}, expected {dtype} {tuple(shape)}"


def assert_close(y, want, bound, rtol, what="result"):
    """y (float32 values) against want (float64): non-finite exactly where want is, else |y - want| <= rtol*bound."""
    y = np.asarray(y, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64).astype(np.float32).astype(np.float64)
    bad = ~np.isfinite(want)
    assert np.array_equal(np.isnan(y), np.isnan(want)) and np.array_equal(y[bad & ~np.isnan(want)],
                                                                          want[bad & ~np.isnan(want)]), \
        f"{what}: non-finite values differ from the reference"
    err = np.abs(y - want)[~bad]
    tol = (rtol * np.asarray(bound, dtype=np.float64) + 1e-30 * np.ones_like(want))[~bad]
    assert np.all(err <= tol), f"{what}: max error {err.max():.3g} above tolerance {tol[np.argmax(err - tol)]:.3g}"


# ---- per-function models: return check(result) for a valid call, raise Refuse or Unknown otherwise ----

def model_decompress(a):
    p, m, k = a["trellis_packed"], a["m"], a["k"]
    need(cpu(p) and p.dtype == torch.int16, "packed not CPU int16")
    need(not huge(p), "packed too large to copy")
    R = packed_bits(p, 1 if a["allow_r1"] else 2)
    need_tiles(p, m, k)
    need_tier()
    alloc(2 * m * k)

    def check(res):
        expect_tensor(res, torch.float16, (m, k))
        assert np.array_equal(res.float().numpy(), decompressed(p, m, k, R)), "decompressed values differ"
    return check


def model_product(a, batched):
    x, p, m, k, ws, out, accum = (a[n] for n in ("x", "trellis_packed", "m", "k", "wscale", "out", "accum"))
    need(cpu(x) and x.dtype == torch.float32, "x not CPU fp32")
    if batched:
        need(x.dim() == 2 and x.shape[1] == k, "x not (B, k)")
        B = x.shape[0]
        need(1 <= B <= 8, f"B = {B}")
    else:
        need(x.numel() == k, "x numel")
        B = 1
    need(not accum or out is not None, "accum without out")
    need(not huge(x) and not huge(p), "input too large to copy")
    R = packed_bits(p, 1 if accum else 2)
    need_tiles(p, m, k)
    if out is not None:
        need(out.is_contiguous() and out.numel() == B * m and out.dtype == torch.float32 and cpu(out), "out")
    need(cpu(p) and p.dtype == torch.int16, "packed not CPU int16")
    if out is not None:
        need(not overlaps(out, x) and not overlaps(out, p), "out overlaps x or the packed words")
    need_tier()
    alloc(4 * B * m)
    X = f64(x).reshape(B, k)
    out0 = f64(out).reshape(B, m) if accum else np.zeros((B, m))
    ws32 = f32(ws)

    def check(res):
        if out is not None:
            assert res is out or (res.data_ptr() == out.data_ptr() and res.shape == out.shape), "out not returned"
        else:
            expect_tensor(res, torch.float32, (B, m) if batched else (m,))
        W = decompressed(p, m, k, R)
        want = ws32 * (X @ W.T) + out0
        bound = abs(ws32) * (np.abs(X) @ np.abs(W).T) + np.abs(out0)
        assert_close(f64(res).reshape(B, m), want, bound, 4e-5)
    return check


def model_fht(a):
    x, meta = a["x"], a["meta"]
    need(cpu(x) and x.dtype == torch.float32, "x not CPU fp32")
    need(x.dim() == 2, "x not 2-D")
    rows = meta_rows(meta, x.shape[1])
    need(not huge(x), "x too large to copy")
    X = f64(x)

    def check(res):
        expect_tensor(res, torch.float32, x.shape)
        if x.numel() == 0:      # rows without columns: nothing to compare (and no per-row array to build)
            return
        assert res.data_ptr() != x.data_ptr(), "result shares x's memory"
        norm = np.sqrt(np.sum(np.where(np.isfinite(X), X, 0) ** 2, axis=1, keepdims=True))
        assert_close(f64(res), apply_blocks(X, rows), norm * np.ones_like(X), 1e-5)
    return check


def model_fused(a, two):
    x, sv, su, p = a["x"], a["sv"], a["su"], a["trellis_packed"]
    p2 = a.get("trellis_packed2")
    inv = a.get("inv_resid_scale2", 0.0)
    ws, n_in, n_out, n, m = (a[k] for k in ("wscale", "in_features", "out_features", "n_pad", "m_pad"))
    need(cpu(x) and x.dim() == 2, "x not CPU 2-D")
    need(n == n_in and m == n_out, "padded widths")
    need(sv.numel() == n and su.numel() == m, "sv/su numel")
    has_s2 = p2 is not None and p2.numel() > 0
    need(has_s2 == (inv != 0), "half-configured second stage")
    need(x.shape[1] == n_in, "x width")
    mn, mm = meta_rows(a["blocks_n_meta"], n), meta_rows(a["blocks_m_meta"], m)
    need(cpu(sv), "sv not on the CPU")
    if x.dtype in (torch.uint16, torch.float8_e4m3fn) or sv.dtype in (torch.uint16, torch.float8_e4m3fn):
        raise Unknown("conversion support of this dtype")
    B = x.shape[0]
    alloc(4 * B * n)
    path = "dense" if B > BATCH_MAX else ("matvec" if B == 1 else "matmul")
    if path == "matmul":
        need(1 <= B <= 8, f"B = {B} for the 8-row kernel")
    stages = [(p, 2)] + ([(p2, 1)] if has_s2 else [])
    Rs = []
    for pk, lo in stages:
        need(not huge(pk), "packed too large to copy")
        if path == "dense":
            need(cpu(pk) and pk.dtype == torch.int16, "packed not CPU int16")
        Rs.append(packed_bits(pk, lo))
        need_tiles(pk, m, n)
        need(cpu(pk) and pk.dtype == torch.int16, "packed not CPU int16")
        need_tier()
    alloc(4 * B * m + (4 * m * n if path == "dense" else 0))
    need(cpu(su), "su not on the CPU")
    X, SV, SU = f64(x), f64(sv).reshape(-1), f64(su).reshape(-1)
    ws32 = f32(ws)
    # Every path scales the second stage by wscale * inv_resid_scale2 formed in double, then rounded to
    # float (so wscale = 0 with an inverse scale above float's range is a zero stage, not 0 * inf).
    s2 = f32(ws * inv) if has_s2 else 0.0

    def check(res):
        expect_tensor(res, torch.float32, (B, m))
        y = f64(res)
        if B == 0 or m == 0:
            return
        if not (math.isfinite(ws32) and math.isfinite(s2)):
            assert not np.isfinite(y).any(), "finite values from a non-finite scale"
            return
        W1 = decompressed(p, m, n, Rs[0])
        W2 = decompressed(p2, m, n, Rs[1]) if has_s2 else np.zeros_like(W1)
        xr = apply_blocks(X * SV, mn)
        pre = ws32 * (xr @ W1.T) + s2 * (xr @ W2.T)
        bad = ~np.isfinite(SU)                      # columns scaled by a non-finite sign factor
        want = apply_blocks(pre, mm) * np.where(bad, 0.0, SU)
        mag = np.abs(xr) @ (abs(ws32) * np.abs(W1) + abs(s2) * np.abs(W2)).T
        for b in range(B):
            if not np.isfinite(xr[b]).all():
                assert not np.isfinite(y[b]).any(), f"row {b}: finite values from a non-finite input row"
                continue
            assert not np.isfinite(y[b, bad]).any(), f"row {b}: finite values where su is not finite"
            if np.abs(pre[b]).max() < 1e30 and not bad.all() and not extreme([ws32, s2, *SU, *SV]):
                bound = np.abs(SU[~bad]).max() * mag[b].max() + np.abs(want[b]).max()
                assert_close(y[b, ~bad], want[b, ~bad], bound * np.ones((~bad).sum()), 2e-5, f"row {b}")
    return check


ACTIVATIONS = {
    0: lambda g: g / (1.0 + np.exp(-g)),
    1: lambda g: 0.5 * g * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (g + 0.044715 * g ** 3))),
    2: lambda g: np.maximum(g, 0.0) ** 2,
}


def model_moe(a):
    x, ids, wts = a["x"], a["topk_ids"], a["topk_weights"]
    p13, su13, sv13, ws13 = (a[n] for n in ("w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale"))
    p2, su2, sv2, ws2 = (a[n] for n in ("w2_trellis_packed", "w2_SU", "w2_SV", "w2_Wscale"))
    hidden, inter, w13_out, act = (a[n] for n in ("hidden_size", "intermediate_size", "w13_out_features",
                                                  "activation_type"))
    need(cpu(x), "x not CPU")
    need(x.dim() == 2 and x.shape[1] == hidden, "x shape")
    need(ids.dim() == 2 and wts.shape == ids.shape, "routing shapes")
    need(ids.shape[0] == x.shape[0], "routing rows")
    need(w13_out == 2 * inter, "w13_out")
    need(0 <= act <= 2, "activation")
    need(all(t.dim() >= 1 for t in (p13, p2, su13, su2)), "0-dim per-expert tensor")
    E = p13.shape[0]
    need(p2.shape[0] == E and su13.shape[0] == E and su2.shape[0] == E and ws13.numel() == E
         and ws2.numel() == E, "expert counts")
    need(sv13.numel() == hidden and sv2.numel() == inter, "SV numel")
    R13, R2 = moe_bits(p13), moe_bits(p2)
    need(all(cpu(t) for t in (ids, wts, p13, su13, sv13, ws13, p2, su2, sv2, ws2)), "not CPU")
    need(p13.dtype == torch.int16 and p2.dtype == torch.int16, "packed not int16")
    need(p13.shape[1] == (w13_out // 16) * (hidden // 16), "w13 tiles")
    need(p2.shape[1] == (hidden // 16) * (inter // 16), "w2 tiles")
    need(su13.dim() == 2 and su13.shape[1] == w13_out, "w13_SU shape")
    need(su2.dim() == 2 and su2.shape[1] == hidden, "w2_SU shape")
    tables = [meta_rows(a[n], w, n) for n, w in (("blocks_n_w13_meta", hidden), ("blocks_m_w13_meta", w13_out),
                                                 ("blocks_n_w2_meta", inter), ("blocks_m_w2_meta", hidden))]
    if any(huge(t) for t in (x, ids, wts, p13, su13, sv13, ws13, p2, su2, sv2, ws2)):
        raise Unknown("tensors too large to allocate")
    T, topk = ids.shape
    idv = ids.to(torch.int64).numpy().reshape(-1)
    used = sorted({int(e) for e in idv if 0 <= e < E})
    if used:
        need(supported(w13_out, hidden), "w13 shape rule")
        need(supported(hidden, inter), "w2 shape rule")
        need_tier()
    X, WT = f64(x), f64(wts)
    S = dict(sv13=f64(sv13).reshape(-1), sv2=f64(sv2).reshape(-1), su13=f64(su13), su2=f64(su2),
             ws13=f64(ws13).reshape(-1), ws2=f64(ws2).reshape(-1))

    def bracket(rows, sv, su, W, mn, mm, ws):
        return apply_blocks(ws * (apply_blocks(rows * sv, mn) @ W.T), mm) * su

    def check(res):
        expect_tensor(res, torch.float32, (T, hidden))
        if not all(np.isfinite(S[k]).all() and not extreme(S[k]) for k in ("sv13", "sv2", "su13", "su2")):
            return                                 # non-finite or extreme sign factors: only the result's type
        y = f64(res)
        Z = np.zeros((T * topk, hidden))
        wild = np.zeros(T * topk, dtype=bool)      # non-finite contributions
        big = np.zeros(T * topk, dtype=bool)       # magnitudes where fp32 may overflow
        for e in used:
            slots = np.flatnonzero(idv == e)
            rows = X[slots // topk]
            h = bracket(rows, S["sv13"], S["su13"][e], decompressed(p13[e], w13_out, hidden, R13), tables[0],
                        tables[1], f32(S["ws13"][e]))
            g = ACTIVATIONS[act](h[:, :inter]) * h[:, inter:]
            z = bracket(g, S["sv2"], S["su2"][e], decompressed(p2[e], hidden, inter, R2), tables[2], tables[3],
                        f32(S["ws2"][e]))
            Z[slots] = z
            wild[slots] = ~np.isfinite(rows).all(1) | (not math.isfinite(S["ws13"][e])) | \
                (not math.isfinite(S["ws2"][e]))
            big[slots] = (np.maximum.reduce([np.abs(v).max(1, initial=0) for v in (h, g, z)]) > 1e30) | \
                extreme([S["ws13"][e], S["ws2"][e]])
        for t in range(T):
            sl = slice(t * topk, (t + 1) * topk)
            if wild[sl].any() or not np.isfinite(WT[t]).all():
                assert not np.isfinite(y[t]).any(), f"token {t}: finite values from non-finite inputs"
            elif not big[sl].any() and not extreme(WT[t]):
                want = WT[t] @ Z[sl]
                bound = np.abs(WT[t]) @ np.abs(Z[sl]).max(1, keepdims=True)
                assert_close(y[t], want, bound * np.ones(hidden), 1e-4, f"token {t}")
    return check


def moe_bits(pk):
    need(pk.dim() == 3, "packed not 3-D")
    R = pk.shape[2] // 16
    need(2 <= R <= 4 and pk.shape[2] == 16 * R, "packed bits")
    return R


LUT_REF = []


def model_lut(a):
    def check(res):
        expect_tensor(res, torch.float16, (65536,))
        if not LUT_REF:
            LUT_REF.append(ref.decode_3inst(np.arange(65536)))
        assert np.array_equal(res.float().numpy(), LUT_REF[0]), "table differs from the 3INST decode"
        res.zero_()
        assert np.array_equal(C.zeb_trellis_3inst_lut_cpu().float().numpy(), LUT_REF[0]), "table not a copy"
    return check


def model_kernel_supported(a):
    want = supported(a["m"], a["k"])
    return lambda res: _eq(res, want)


def _eq(res, want):
    assert type(res) is type(want) and res == want, f"returned {res!r}, expected {want!r}"


def model_active_isa(a):
    need_tier()

    def check(res):
        assert res in AVAILABLE, f"active tier {res!r} not among {AVAILABLE}"
    return check


def model_isa_available(a):
    return lambda res: _eq(res, a["name"] in AVAILABLE)


def model_set_isa(a):
    name = a["name"]
    need(name == "auto" or name in AVAILABLE, f"tier name {name!r}")

    def check(res):
        assert res is None
        _eq(C.zeb_cpu_active_isa(), AVAILABLE[-1] if name == "auto" else name)
    return check


def model_variant(a):
    need(a["variant"] in ("auto", "arith", "lut"), "variant name")
    return lambda res: _eq(res, None)


MODELS = {
    "decompress": model_decompress, "lut": model_lut, "kernel_supported": model_kernel_supported,
    "moe": model_moe, "active_isa": model_active_isa, "isa_available": model_isa_available,
    "set_isa": model_set_isa, "matvec": lambda a: model_product(a, False), "fht": model_fht,
    "matmul": lambda a: model_product(a, True), "fused": lambda a: model_fused(a, False),
    "rvq2": lambda a: model_fused(a, True), "variant": model_variant,
}


def predict(fn, pos, kw):
    """("ok", check) | ("refuse", why) | ("type", why) | ("any", why)."""
    try:
        return "ok", MODELS[fn](bind(fn, pos, kw))
    except BadType as e:
        return "type", str(e)
    except Refuse as e:
        return "refuse", str(e)
    except Unknown as e:
        return "any", str(e)


def snapshot(v):
    if not isinstance(v, torch.Tensor) or not cpu(v) or v.numel() > 4_000_000 or v.is_sparse:
        return None
    flat = torch.empty(v.numel(), dtype=v.dtype)
    flat.copy_(v.detach().reshape(-1))
    return flat.view(torch.uint8)


# ---------------------------------------------------------------------------------------------
# Running one case.

COUNTS = collections.defaultdict(collections.Counter)
FAILURES = {}
LOG = None
ALLOWED = (RuntimeError, TypeError, ValueError)


class PropertyFailure(AssertionError):
    pass


def apply_prelude(pre):
    if pre.get("isa"):
        C.zeb_cpu_set_isa(pre["isa"])
        STATE["tier_ok"] = True
    if pre.get("variant"):
        C.zeb_cpu_set_decode_variant(pre["variant"])
    if pre.get("threads"):
        torch.set_num_threads(pre["threads"])


def run_case(case):
    """Runs one case; returns its outcome class; raises PropertyFailure when a property fails."""
    fn = case["fn"]
    if LOG is not None:
        LOG.write(json.dumps(case) + "\n")
        LOG.flush()
    apply_prelude(case.get("prelude", {}))
    try:
        pos, kw = call_args(case)
    except Exception as e:  # noqa: BLE001
        raise Unbuildable(str(e)) from e
    kind, detail = predict(fn, pos, kw)
    inputs = [(f"arg {i}", v) for i, v in enumerate(pos)] + list(kw.items())
    before = [(name, v, snapshot(v)) for name, v in inputs]
    try:
        res = getattr(C, SIGS[fn][0])(*pos, **kw)
        outcome, err = "ok", None
    except ALLOWED as e:
        outcome, err = next(c.__name__ for c in ALLOWED if isinstance(e, c)), e
    except Exception as e:  # noqa: BLE001 - any other exception is a finding
        outcome, err = "other:" + type(e).__name__, e
    COUNTS[fn]["other" if outcome.startswith("other") else
               "ok-checked" if outcome == "ok" and kind == "ok" else outcome] += 1
    if fn == "set_isa" and outcome == "ok":
        STATE["tier_ok"] = True

    def fail(kind_, msg):
        raise PropertyFailure(f"{kind_}: {msg}")

    if outcome.startswith("other"):
        fail(f"unexpected {type(err).__name__}", f"{err!s:.300} (predicted {kind}: {detail})")
    if kind == "type" and outcome != "TypeError":
        fail("expected TypeError", f"{detail}; got {outcome}: {err!s:.200}")
    if kind == "refuse" and outcome == "ok":
        fail("accepted an invalid call", detail)
    if kind == "ok" and outcome != "ok":
        fail("refused a valid call", f"{outcome}: {err!s:.300}")
    out_arg = kw.get("out", pos[5] if fn in ("matvec", "matmul") and len(pos) > 5 else None)
    for name, v, snap in before:
        if snap is None or (outcome == "ok" and v is out_arg):
            continue
        if not torch.equal(snapshot(v), snap):
            fail("input modified", f"{name} changed by a call that {'returned' if outcome == 'ok' else 'was refused'}")
    if outcome == "ok":
        if kind == "ok":
            try:
                detail(res)
            except AssertionError as e:
                fail("wrong result", str(e))
        elif fn in ("decompress", "matvec", "matmul", "fht", "fused", "rvq2", "moe", "lut"):
            if not isinstance(res, torch.Tensor) or res.device.type != "cpu":
                fail("bad result", f"{type(res).__name__}")
    return outcome


# ---------------------------------------------------------------------------------------------
# Strategies: a valid call, then zero or more mutations.

def T(shape, dtype="float32", fill="randn", **kw):
    return dict(t="tensor", shape=list(shape), dtype=dtype, fill=fill, **kw)


INTS = [0, 1, -1, 15, 16, 31, 32, 33, 48, 63, 64, 65, 96, 100, 128, 192, 256, -32, -64, 2 ** 31, 2 ** 32 + 64,
        2 ** 62, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64]
SCALES = [NAN, INF, -INF, 0.0, -0.0, 1e-45, 5e-324, 1e300, -1e300, 1e30, 1.0]
# (m, k) whose tile count (m/16)*(k/16), computed in 64 bits, wraps to 0; with 4 or 8 rows B*m wraps too.
WRAPPING = [(2 ** 62, 1024), (2 ** 61, 2048), (3 * 2 ** 61, 2048)]
WILD = ["none", "str", "bytes", "list", "ndarray", "float", "nan", "bigint", "negint", "bool", "complex",
        "object", "t0f", "t0i", "t0b", "t1"]
VIEWS = ["plain", "noncontig", "colmajor", "offset", "expand0", "neg"]
NAMES = ["scalar", "avx2", "avx512", "avx512fp16", "auto", "AVX2", "", "scalar\0x", "auto\0", "avx2 ", "sca",
         "avx512fp16x", "é", "x" * 300]

scale_st = st.one_of(st.floats(-4, 4, allow_nan=False, width=32), st.sampled_from(SCALES))
x_fill_st = st.sampled_from(["randn", "randn", "randn", "special", "zeros"])


def packed_desc(m, k, R, **kw):
    return T([(m // 16) * (k // 16), 16 * R], "int16", "words", **kw)


@st.composite
def meta_desc(draw, n):
    """A valid meta table for rows of n: power-of-two blocks in order, with gaps; junk in log_bs/pad."""
    rows, pos = [], draw(st.sampled_from([0, 0, 1, 16]))
    for _ in range(draw(st.integers(0, 5))):
        bs = 2 ** draw(st.integers(0, 8))
        if pos + bs > n:
            break
        junk = draw(st.booleans())
        rows.append([pos, bs, draw(st.integers(-2 ** 31, 2 ** 31 - 1)) if junk else bs.bit_length() - 1,
                     draw(st.integers(-2 ** 31, 2 ** 31 - 1)) if junk else 0])
        pos += bs + draw(st.sampled_from([0, 0, 0, 1, 3, 64]))
    return T([len(rows), 4], "int32", "values", values=rows)


@st.composite
def mutate_tensor(draw, d, role):
    d = dict(d)
    op = draw(st.sampled_from(["dtype", "device", "view", "view", "shape", "shape", "huge", "wild", "values"]))
    if op == "dtype":
        d["dtype"] = draw(st.sampled_from(sorted(DTYPES)))
    elif op == "device":
        d["device"] = "meta"
    elif op == "view":
        d["view"] = draw(st.sampled_from(VIEWS))
    elif op == "huge" and d["shape"]:
        i = draw(st.integers(0, len(d["shape"]) - 1))
        d["shape"] = d["shape"][:i] + [draw(st.sampled_from(HUGE_DIMS))] + d["shape"][i + 1:]
        d.update(view="expand_all", fill="zeros")
    elif op == "wild":
        return {"t": "wild", "v": draw(st.sampled_from(WILD))}
    elif op == "values" and role == "meta" and d.get("fill") == "values" and d["values"]:
        rows = [list(r) for r in d["values"]]
        r, c = draw(st.integers(0, len(rows) - 1)), draw(st.integers(0, 1))
        rows[r][c] = draw(st.sampled_from([-1, 0, 3, 6, 2 ** 30, 2 ** 31 - 1, -2 ** 31, 256, 257, 512, 128]))
        d["values"] = rows
    elif op == "values" and d.get("fill") in ("randn", "uniform", "signs"):
        d.update(fill="special", n=draw(st.integers(1, 3)))
    else:
        shape = list(d["shape"])
        how = draw(st.sampled_from(["0dim", "flat", "add", "drop", "bump", "bump"]))
        if how == "0dim":
            shape = []
        elif how == "flat":
            shape = [math.prod(shape)]
        elif how == "add":
            shape = draw(st.sampled_from([[1] + shape, shape + [1], shape + [2]]))
        elif how == "drop" and shape:
            shape = shape[:-1]
        elif shape:
            i = draw(st.integers(0, len(shape) - 1))
            shape[i] = max(0, draw(st.sampled_from([0, 1, shape[i] - 1, shape[i] + 1, shape[i] + 16,
                                                    2 * shape[i], shape[i] // 2])))
        d["shape"] = shape
        if d.get("fill") == "values":
            d["fill"] = "ints"
            d.pop("values")
    return d


@st.composite
def mutate(draw, case):
    """One mutation of an argument or of the way the call is made."""
    fn, args = case["fn"], dict(case["args"])
    params = SIGS[fn][1]
    # a function without parameters can only be called wrongly: mutating its (no) arguments would change nothing
    op = draw(st.sampled_from(["arg"] * 16 + ["npos", "npos", "drop", "extra", "unknown_kw"] if params
                              else ["extra", "unknown_kw", "none"]))
    case = dict(case, args=args)
    if op == "npos":
        case["npos"] = draw(st.integers(0, len(params)))
    elif op == "drop" and params:
        args.pop(draw(st.sampled_from([p[0] for p in params])), None)
    elif op == "extra":
        case["extra"] = draw(st.sampled_from([0, None, {"t": "wild", "v": "t1"}]))
    elif op == "unknown_kw":
        case["unknown_kw"] = True
    elif params:
        name, kind, _ = draw(st.sampled_from(params))
        cur = args.get(name)
        if kind in ("T", "O") and isinstance(cur, dict) and cur.get("t") == "tensor":
            role = "meta" if "meta" in name else "other"
            args[name] = draw(mutate_tensor(cur, role)) if kind == "T" or draw(st.booleans()) else None
        elif kind == "I":
            args[name] = draw(st.sampled_from(INTS + [{"t": "wild", "v": v} for v in WILD[:6]]))
        elif kind == "F":
            args[name] = draw(st.sampled_from(SCALES + [2 ** 70, True] + [{"t": "wild", "v": v} for v in WILD[:5]]))
        elif kind == "B":
            args[name] = draw(st.sampled_from([True, False, None, 0, 1, 2.5, "yes", {"t": "wild", "v": "list"}]))
        elif kind == "S":
            args[name] = draw(st.one_of(st.sampled_from(NAMES), st.text(max_size=8),
                                        st.builds(lambda v: {"t": "wild", "v": v}, st.sampled_from(WILD))))
        else:
            args[name] = {"t": "wild", "v": draw(st.sampled_from(WILD))}
    return case


prelude_st = st.fixed_dictionaries({}, optional={
    "isa": st.sampled_from(AVAILABLE + ["auto"]), "variant": st.sampled_from(["auto", "arith", "lut"]),
    "threads": st.integers(1, 3)})


@st.composite
def with_mutations(draw, base):
    case = dict(draw(base), seed=draw(st.integers(0, 2 ** 32 - 1)), prelude=draw(prelude_st))
    for _ in range(draw(st.sampled_from([0, 0, 1, 1, 1, 2, 3]))):
        case = draw(mutate(case))
    return case


@st.composite
def base_product(draw, fn):
    m, k = draw(st.sampled_from([32, 64, 96])), draw(st.sampled_from([64, 128, 192]))
    accum = draw(st.booleans())
    R = draw(st.integers(1 if accum else 2, 4))
    B = draw(st.integers(1, 8)) if fn == "matmul" else 1
    args = {"x": T([B, k] if fn == "matmul" else [k], fill=draw(x_fill_st), view=draw(st.sampled_from(VIEWS))),
            "trellis_packed": packed_desc(m, k, R, view=draw(st.sampled_from(["plain", "colmajor", "offset"]))),
            "m": m, "k": k, "wscale": draw(scale_st)}
    if accum or draw(st.booleans()):
        args["out"] = T([B * m] if draw(st.booleans()) else ([B, m] if fn == "matmul" else [1, m]))
    if accum or draw(st.booleans()):
        args["accum"] = accum
    if draw(st.integers(0, 9)) == 9:   # a geometry whose tile count wraps around in 64 bits
        m, k = draw(st.sampled_from(WRAPPING))
        args.update(m=m, k=k, trellis_packed=T([0, 16 * R], "int16"))
        if fn == "matmul":
            B = draw(st.sampled_from([4, 8]))
            args.update(x=T([B, k]), out=T([(B * m) % 2 ** 64]))
        else:
            args["x"] = T([k])
            args.pop("out", None)
            args.pop("accum", None)
    if fn == "decompress":
        args = {"trellis_packed": args["trellis_packed"], "m": args["m"], "k": args["k"]}
        if R == 1 or draw(st.booleans()):
            args["allow_r1"] = R == 1 or draw(st.booleans())
    return {"fn": fn, "args": args}


@st.composite
def base_fht(draw):
    n = draw(st.sampled_from([0, 1, 2, 8, 64, 100, 128, 256]))
    rows = draw(st.sampled_from([0, 1, 3, 8]))
    return {"fn": "fht", "args": {"x": T([rows, n], fill=draw(x_fill_st), view=draw(st.sampled_from(VIEWS))),
                                  "meta": draw(meta_desc(n))}}


@st.composite
def base_fused(draw, fn):
    n, m = draw(st.sampled_from([64, 128])), draw(st.sampled_from([32, 64, 96]))
    B = draw(st.sampled_from([1, 1, 2, 3, 5, 8, 9, 12]))
    sign = draw(st.sampled_from(["signs", "randn"]))
    args = {"x": T([B, n], draw(st.sampled_from(["float32"] * 4 + ["float16", "bfloat16", "float64", "int32"])),
                   fill=draw(x_fill_st), view=draw(st.sampled_from(VIEWS))),
            "sv": T(draw(st.sampled_from([[n], [1, n], [n, 1]])), fill=sign),
            "su": T(draw(st.sampled_from([[m], [1, m]])), fill=sign),
            "trellis_packed": packed_desc(m, n, draw(st.integers(2, 4))),
            "blocks_n_meta": draw(meta_desc(n)), "blocks_m_meta": draw(meta_desc(m)),
            "wscale": draw(scale_st), "in_features": n, "out_features": m, "n_pad": n, "m_pad": m}
    if fn == "rvq2":
        if draw(st.integers(0, 3)) == 0:
            args["trellis_packed2"] = T(draw(st.sampled_from([[0], [0, 16], [0, 0]])), "int16")
            args["inv_resid_scale2"] = 0.0
        else:
            args["trellis_packed2"] = packed_desc(m, n, draw(st.integers(1, 4)))
            args["inv_resid_scale2"] = draw(st.sampled_from([0.5, -0.25, 1e-3, 3.0, NAN, INF, 1e-45]))
    return {"fn": fn, "args": args}


@st.composite
def base_moe(draw):
    E, hidden, inter = draw(st.sampled_from([0, 1, 1, 2, 3, 4])), draw(st.sampled_from([64, 128])), 64
    w13_out = 2 * inter
    Tn, topk = draw(st.integers(0, 9)), draw(st.integers(0, 3))
    lo, hi = draw(st.sampled_from([(-2, E + 1), (0, max(E - 1, 0)), (-2 ** 63, 2 ** 62)]))
    R13, R2 = draw(st.integers(2, 4)), draw(st.integers(2, 4))
    scale_shape = draw(st.sampled_from([[E], [E, 1]]))
    args = {"x": T([Tn, hidden], fill=draw(x_fill_st)),
            "topk_ids": T([Tn, topk], draw(st.sampled_from(["int64", "int32"])), "ids", lo=lo, hi=hi),
            "topk_weights": T([Tn, topk], fill=draw(st.sampled_from(["uniform", "randn"]))),
            "w13_trellis_packed": T([E, (w13_out // 16) * (hidden // 16), 16 * R13], "int16", "words"),
            "w13_SU": T([E, w13_out], fill="signs"), "w13_SV": T([hidden], fill="signs"),
            "w13_Wscale": T(scale_shape, fill="uniform", view=draw(st.sampled_from(["plain", "neg"]))),
            "w2_trellis_packed": T([E, (hidden // 16) * (inter // 16), 16 * R2], "int16", "words"),
            "w2_SU": T([E, hidden], fill="signs"), "w2_SV": T([inter], fill="signs"),
            "w2_Wscale": T(scale_shape, fill="uniform", view=draw(st.sampled_from(["plain", "neg"]))),
            "hidden_size": hidden, "intermediate_size": inter, "w13_out_features": w13_out,
            "blocks_n_w13_meta": draw(meta_desc(hidden)), "blocks_m_w13_meta": draw(meta_desc(w13_out)),
            "blocks_n_w2_meta": draw(meta_desc(inter)), "blocks_m_w2_meta": draw(meta_desc(hidden)),
            "activation_type": draw(st.integers(0, 2))}
    return {"fn": "moe", "args": args}


def base_simple(fn):
    int_st = st.one_of(st.sampled_from(INTS), st.integers(-2 ** 63, 2 ** 63 - 1), st.integers(-300, 300))
    name_st = st.one_of(st.sampled_from(NAMES), st.text(max_size=10))
    args = {"kernel_supported": st.fixed_dictionaries({"m": int_st, "k": int_st}),
            "isa_available": st.fixed_dictionaries({"name": name_st}),
            "set_isa": st.fixed_dictionaries({"name": name_st}),
            "variant": st.fixed_dictionaries({"variant": st.one_of(
                st.sampled_from(["auto", "arith", "lut", "LUT", "lut\0", ""]), st.text(max_size=6))}),
            }.get(fn, st.just({}))
    return st.builds(lambda a: {"fn": fn, "args": a}, args)


STRATEGIES = {
    "decompress": base_product("decompress"), "matvec": base_product("matvec"),
    "matmul": base_product("matmul"), "fht": base_fht(), "fused": base_fused("fused"),
    "rvq2": base_fused("rvq2"), "moe": base_moe(),
    **{fn: base_simple(fn) for fn in ("lut", "kernel_supported", "active_isa", "isa_available", "set_isa",
                                      "variant")},
}
assert set(STRATEGIES) == set(SIGS)


# ---------------------------------------------------------------------------------------------

def fuzz(fn, examples, seed):
    @settings(max_examples=examples, database=None, deadline=None, derandomize=False, print_blob=False,
              suppress_health_check=list(HealthCheck), report_multiple_bugs=True)
    @given(with_mutations(STRATEGIES[fn]))
    def prop(case):
        try:
            run_case(case)
        except Unbuildable:
            assume(False)
        except PropertyFailure as e:
            kind = str(e).split(":", 1)[0]
            FAILURES[(fn, kind)] = {"fn": fn, "kind": kind, "error": str(e), "case": case}
            raise
        except Exception as e:  # noqa: BLE001 - a fault of this harness: kept with its case for replay
            FAILURES[(fn, "harness")] = {"fn": fn, "kind": "harness", "error": f"{type(e).__name__}: {e!s:.500}",
                                         "case": case}
            raise

    try:
        hypothesis_seed(seed)(prop)()
    except BaseException as e:  # noqa: BLE001 - recorded in FAILURES; anything else is reported here
        if not any(k[0] == fn for k in FAILURES):
            FAILURES[(fn, "error")] = {"fn": fn, "kind": "error", "error": f"{type(e).__name__}: {e!s:.500}"}


def limit_address_space():
    """Allocations far beyond what the cases need fail (a RuntimeError) instead of exhausting memory."""
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + 8 * 2 ** 30, resource.RLIM_INFINITY))


def run_cases(path):
    """Runs a JSON list of cases: {"start": i} before each, then {"i", "outcome", "error"}."""
    with open(path) as f:
        cases = json.load(f)
    for i, case in enumerate(cases):
        print(json.dumps({"start": i}), flush=True)
        try:
            result = {"i": i, "outcome": run_case(case), "error": None}
        except PropertyFailure as e:
            result = {"i": i, "outcome": "failure", "error": str(e)}
        except Unbuildable as e:
            result = {"i": i, "outcome": "unbuildable", "error": str(e)}
        print(json.dumps(result), flush=True)


def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--fns", default=",".join(SIGS), help="functions to fuzz (short names of SIGS)")
    ap.add_argument("--examples", type=int, default=100, help="hypothesis examples per function")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--log", help="file that receives each case before it runs")
    ap.add_argument("--cases", help="run the JSON list of cases in this file instead of fuzzing")
    opts = ap.parse_args()
    limit_address_space()
    torch.set_num_threads(2)
    if opts.cases:
        run_cases(opts.cases)
        return
    LOG = open(opts.log, "a") if opts.log else None
    for fn in opts.fns.split(","):
        fuzz(fn, opts.examples, opts.seed)
        print(json.dumps({"fn": fn, "counts": dict(COUNTS[fn]),
                          "failures": [f for f in FAILURES.values() if f["fn"] == fn]}), flush=True)


if __name__ == "__main__":
    main()
