"""Benchmark: `python -m zeb_trellis.bench [--quick] [--sections ...] [--json FILE] [--plot FILE]`.

Every figure is a ratio against a baseline timed in the same run, the calls of
the things compared taking turns (so that a change in the machine's load hits
them alike): the dense fp32 path a user would otherwise take (torch.mv /
torch.mm on the decompressed matrix held in memory, the same transforms around
it), and the scalar tier.  Times are medians.
"""

import argparse
import json
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import torch

from . import _C_cpu as C
from . import quant
from .bench_scale import bench_scale
from .bench_serving import serving_rows
from .models.drafts import BothDrafts, ContextDrafts, ModelDrafts
from .models.generate import Runner
from .models.native_step import MAX_ROWS
from .models.smollm2 import fetch_hub
from .models.sources import save_model
from .models.store import load
from .models.texts import LICENCE
from .modules import hadamard_blocks
from .quant import blockdiag_hadamard

TIERS = ("scalar", "avx2", "avx512", "avx512fp16")


def median_time(fn, repeat=7):
    return interleaved([fn], repeat)[0]


def interleaved(fns, repeat=7, min_seconds=0.2):
    """Median seconds per call of each of fns, their calls taking turns; at least `repeat` rounds and,
    for quick calls, as many more as fit in min_seconds."""
    for fn in fns:
        fn()  # warm-up
    times = [[] for _ in fns]
    start = time.perf_counter()
    rounds = 0
    while rounds < repeat or (time.perf_counter() - start < min_seconds and rounds < 2000):
        for t, fn in zip(times, fns):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
        rounds += 1
    return [statistics.median(t) for t in times]


def random_packed(m, k, R, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16, generator=g)


class Table:
    """A table printed row by row as it is measured; `widths` widens columns whose values are long."""

    def __init__(self, title, columns, widths=None):
        self.title, self.columns, self.rows = title, columns, []
        self.widths = [max(len(c), 9, (widths or {}).get(c, 0)) for c in columns]

    def add(self, *row):
        self.rows.append(row)
        print("  " + "  ".join(self._fmt(v).rjust(w) for v, w in zip(row, self._widths())), flush=True)

    def _widths(self):
        return self.widths

    @staticmethod
    def _fmt(v):
        if isinstance(v, float):
            return f"{v:,.0f}" if abs(v) >= 1000 else f"{v:.3g}"
        return str(v)

    def header(self):
        print(f"\n{self.title}")
        print("  " + "  ".join(c.rjust(w) for c, w in zip(self.columns, self._widths())), flush=True)

    def as_dict(self):
        return {"title": self.title, "columns": self.columns, "rows": [list(r) for r in self.rows]}


def _column(table, name):
    i = table.columns.index(name)
    return [row[i] for row in table.rows]


def _bars(ax, groups, series, value, title, ylabel):
    """Grouped bars: one group per entry of `groups`, one bar per entry of `series`; value(g, s) or None."""
    import matplotlib.ticker  # deferred: matplotlib is optional, needed only for --plot
    width = 0.8 / max(len(series), 1)
    for j, s in enumerate(series):
        xs, hs = [], []
        for i, g in enumerate(groups):
            v = value(g, s)
            if isinstance(v, (int, float)):
                xs.append(i + (j - (len(series) - 1) / 2) * width)
                hs.append(v)
        bars = ax.bar(xs, hs, width, label=s if isinstance(s, str) else " ".join(map(str, s)))
        ax.bar_label(bars, fmt="%.2g", fontsize=6)
    ax.axhline(1.0, color="black", lw=0.8, ls="--")
    ax.set_yscale("log")  # ratios: 2x faster and 2x slower lie equally far from 1
    ax.yaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([g if isinstance(g, str) else "\n".join(map(str, g)) for g in groups],
                       fontsize=7 if len(groups) < 16 else 6)
    ax.set_title(title, fontsize=9)
    ax.set_ylabel(ylabel, fontsize=8)
    ax.legend(fontsize=7, ncol=2)


def plot_tables(tables, path, header=""):
    """Draws the measured tables (speed-ups over the dense fp32 baseline) into one image file."""
    import matplotlib  # deferred: matplotlib is optional, needed only for --plot

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # deferred with matplotlib, after the backend is chosen

    panels = []
    for t in tables:
        if t.title.startswith("Products"):
            for threads in sorted(set(_column(t, "threads"))):
                panels.append((t, threads))
        elif t.rows and t.title.startswith(("Fused linear layer (", "Fused MoE")):
            panels.append((t, None))
    if not panels:
        raise ValueError("no measured table to plot")
    fig, axes = plt.subplots(len(panels), 1, figsize=(13, 3.8 * len(panels)), squeeze=False)
    for ax, (t, threads) in zip(axes[:, 0], panels):
        rows = [dict(zip(t.columns, r)) for r in t.rows]
        ylabel = "x dense fp32 (> 1: faster)"
        if t.title.startswith("Products"):
            rows = [r for r in rows if r["threads"] == threads and r["tier"] != "scalar"]
            short = lambda shape: shape.replace("4096x4096", "4096²")
            groups = list(dict.fromkeys((short(r["shape"]), f"B={r['B']}") for r in rows))
            series = list(dict.fromkeys((r["tier"], f"R={r['R']}") for r in rows))
            val = {((short(r["shape"]), f"B={r['B']}"), (r["tier"], f"R={r['R']}")): r["x dense"] for r in rows}
            title = f"Products, {threads} thread{'s' if threads > 1 else ''}: speed-up over dense fp32"
        elif t.title.startswith("Fused linear"):
            groups = list(dict.fromkeys((r["shape"], f"{r['in']}->{r['out']}", f"B={r['B']}") for r in rows))
            series = list(dict.fromkeys(f"R={r['R']}" for r in rows))
            val = {((r["shape"], f"{r['in']}->{r['out']}", f"B={r['B']}"), f"R={r['R']}"): r["x dense"] for r in rows}
            title = "Fused linear layer: speed-up over the dense fp32 layer with the same transforms"
        else:
            groups = list(dict.fromkeys(f"T={r['tokens']}" for r in rows))
            series = list(dict.fromkeys(f"R={r['R']}" for r in rows))
            val = {(f"T={r['tokens']}", f"R={r['R']}"): r["x dense"] for r in rows}
            title = t.title.split(" (")[0] + ": speed-up over the dense fp32 MoE"
        _bars(ax, groups, series, lambda g, s: val.get((g, s)), title, ylabel)
    if header:
        fig.suptitle(header, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def with_tier(tier):
    C.zeb_cpu_set_isa(tier)


# (name, out, in): a 4096-wide square matrix and the projections of a small
# real model (SmolLM2-135M: q/o, k/v, gate/up, down).
PRODUCT_SHAPES = [("4096x4096", 4096, 4096), ("576x576", 576, 576), ("192x576", 192, 576),
                  ("1536x576", 1536, 576), ("576x1536", 576, 1536)]
# A one-element Hadamard block: the fused layer leaves its rows as they are,
# so above the batch limit it times the wide product alone.
IDENTITY_META = torch.tensor([[0, 1, 0, 0]], dtype=torch.int32)


def product_call(packed, m, k, x):
    """The product of x (B, k) with the packed matrix by the path a batch of B rows takes."""
    B = x.shape[0]
    if B == 1:
        return lambda: C.zeb_decode_matvec_trellis_3inst_cpu(x[0], packed, m, k)
    if B <= 8:
        return lambda: C.zeb_decode_matmul_trellis_3inst_cpu(x, packed, m, k)
    sv, su = torch.ones(k), torch.ones(m)
    return lambda: C.zeb_fused_linear_trellis_3inst_cpu(x, sv, su, packed, IDENTITY_META, IDENTITY_META, 1.0,
                                                        k, m, k, m)


def bench_products(tiers, threads_list, quick):
    """Products by batch size against torch.mv / torch.mm on the decompressed fp32 matrix."""
    t = Table("Products (us per call; G/s = weights x rows per second; 'x dense' = torch.mv / torch.mm on the "
              "decompressed fp32 matrix / this; B = 1 matvec, 2..8 matmul, above 8 the wide product)",
              ["shape", "R", "threads", "B", "tier", "us", "G/s", "x dense"], widths={"tier": 10})
    t.header()
    batches = (1, 8, 64) if quick else (1, 8, 16, 64, 256)
    for name, m, k in PRODUCT_SHAPES:
        for R in ((2, 3, 4) if m == 4096 and not quick else (4,)):
            packed = random_packed(m, k, R, seed=m + k + R)
            W = C.zeb_decompress_trellis_3inst_cpu(packed, m, k).float()
            for threads in threads_list:
                torch.set_num_threads(threads)
                for B in batches:
                    x = torch.randn(B, k, generator=torch.Generator().manual_seed(B))
                    dense = (lambda: torch.mv(W, x[0])) if B == 1 else (lambda: torch.mm(x, W.t()))
                    # The scalar reference tier only where it takes seconds, not minutes.
                    run = [tr for tr in tiers if tr != "scalar" or m * k * B <= 4096 * 4096]
                    calls = []
                    for tier in run:
                        call = product_call(packed, m, k, x)
                        calls.append(lambda call=call, tier=tier: (with_tier(tier), call()))
                    big = m * k * B > 2 ** 26
                    times = interleaved([dense] + calls, 3 if big or quick else 7, 0.05 if big else 0.3)
                    for tier, s in zip(run, times[1:]):
                        t.add(name, R, threads, B, tier, s * 1e6, m * k * B / s / 1e9, times[0] / s)
    return t


def product_ratios(products):
    """Derived figures: batch cost, thread scaling, widths, tiers."""
    us = {(r[0], r[1], r[2], r[3], r[4]): r[5] for r in products.rows}
    t = Table("Product ratios (from the table above)", ["shape", "R", "tier", "figure", "ratio"],
              widths={"tier": 10, "figure": 40})
    t.header()
    threads = sorted({key[2] for key in us})
    for (shape, R, th, B, tier), v in sorted(us.items()):
        if B != 1:
            continue
        if (shape, R, th, 8, tier) in us:
            t.add(shape, R, tier, f"B=8 / B=1 time, {th} thread{'s' if th > 1 else ''}", us[shape, R, th, 8, tier] / v)
        if th == threads[0] and len(threads) > 1 and (shape, R, threads[-1], 1, tier) in us:
            t.add(shape, R, tier, f"B=1 speed-up from {threads[0]} to {threads[-1]} threads",
                  v / us[shape, R, threads[-1], 1, tier])
        if R != 2 and (shape, 2, th, 1, tier) in us:
            t.add(shape, R, tier, f"B=1 time / R=2 time, {th} thread{'s' if th > 1 else ''}",
                  v / us[shape, 2, th, 1, tier])
        if tier not in ("avx2", "scalar") and (shape, R, th, 1, "avx2") in us:
            t.add(shape, R, tier, f"B=1 speed / avx2 speed, {th} thread{'s' if th > 1 else ''}",
                  us[shape, R, th, 1, "avx2"] / v)
    return t


def bench_layer_cost(threads_list, quick):
    """What the fused layer adds to its own product at batch 1: transforms, sign vectors, temporaries."""
    t = Table("Fused linear layer at batch 1 (us; its transforms, sign vectors and temporaries = layer - matvec)",
              ["shape", "R", "threads", "matvec us", "layer us", "layer - matvec us"])
    t.header()
    for name, m, k in PRODUCT_SHAPES[1:] + PRODUCT_SHAPES[:1]:
        R = 4
        packed = random_packed(m, k, R, seed=m + k + R)
        g = torch.Generator().manual_seed(1)
        sv = torch.randint(0, 2, (k,), generator=g).float() * 2 - 1
        su = torch.randint(0, 2, (m,), generator=g).float() * 2 - 1
        mn, mm = hadamard_blocks(k), hadamard_blocks(m)
        x = torch.randn(1, k, generator=g)
        for threads in threads_list:
            torch.set_num_threads(threads)
            mv, layer = interleaved([lambda: C.zeb_decode_matvec_trellis_3inst_cpu(x[0], packed, m, k),
                                     lambda: C.zeb_fused_linear_trellis_3inst_cpu(x, sv, su, packed, mn, mm, 0.01,
                                                                                 k, m, k, m)],
                                    3 if quick else 7, 0.1 if quick else 0.5)
            t.add(name, R, threads, mv * 1e6, layer * 1e6, (layer - mv) * 1e6)
    return t


def bench_linear(tiers_to_run, quick):
    # The four projections of a 4096-wide block with grouped-query attention.
    shapes = [("q/o proj", 4096, 4096), ("k/v proj", 4096, 1024), ("gate/up proj", 4096, 14336),
              ("down proj", 14336, 4096)]
    if quick:
        shapes = shapes[:2]
    t = Table("Fused linear layer (ms; 'x dense' = dense fp32 layer with the same transforms / fused layer)",
              ["shape", "in", "out", "R", "B", "ms", "dense ms", "x dense", "max dev"])
    t.header()
    for tier in tiers_to_run:
        with_tier(tier)
        for name, n, m in shapes:
            for R in (2, 4):
                packed = random_packed(m, n, R, seed=n + m + R)
                mn, mm = hadamard_blocks(n), hadamard_blocks(m)
                g = torch.Generator().manual_seed(1)
                sv = torch.randint(0, 2, (n,), generator=g).float() * 2 - 1
                su = torch.randint(0, 2, (m,), generator=g).float() * 2 - 1
                ws = 0.01
                W = C.zeb_decompress_trellis_3inst_cpu(packed, m, n).float()

                def dense(x):
                    xr = C.zeb_blockdiag_fht_cpu((x * sv).contiguous(), mn)
                    y = torch.mm(xr, W.t()).mul_(ws)
                    return C.zeb_blockdiag_fht_cpu(y, mm).mul_(su)

                for B in (1, 8, 64):
                    x = torch.randn(B, n, generator=g)
                    fused = lambda: C.zeb_fused_linear_trellis_3inst_cpu(x, sv, su, packed, mn, mm, ws, n, m, n, m)
                    s, d = interleaved([fused, lambda: dense(x)], 3 if quick else 5, 0.05)
                    xr = blockdiag_hadamard(x.double() * sv.double(), mn)
                    ref = blockdiag_hadamard(xr @ (ws * W.double()).t(), mm) * su.double()
                    dev = ((fused() - ref).abs().max() / ref.abs().max()).item()
                    t.add(name, n, m, R, B, s * 1e3, d * 1e3, d / s, f"{dev:.1e}")
    return t


def bench_moe(tiers_to_run, quick):
    E, topk, hidden, inter = 8, 2, 4096, 1024
    t = Table(f"Fused MoE, {E} experts, top-{topk}, hidden {hidden}, intermediate {inter} "
              "(ms; 'x dense' = dense fp32 MoE with decompressed experts / fused)",
              ["R", "tokens", "ms", "dense ms", "x dense", "max dev"])
    t.header()
    for tier in tiers_to_run:
        with_tier(tier)
        for R in (2, 3):
            g = torch.Generator().manual_seed(R)
            w13 = torch.stack([random_packed(2 * inter, hidden, R, seed=10 * R + e) for e in range(E)])
            w2 = torch.stack([random_packed(hidden, inter, R, seed=100 * R + e) for e in range(E)])
            sign = lambda *s: torch.randint(0, 2, s, generator=g).float() * 2 - 1
            w13_su, w13_sv, w2_su, w2_sv = sign(E, 2 * inter), sign(hidden), sign(E, hidden), sign(inter)
            ws13, ws2 = torch.full((E,), 0.02), torch.full((E,), 0.02)
            mh, mi, m2i = hadamard_blocks(hidden), hadamard_blocks(inter), hadamard_blocks(2 * inter)
            W13 = [C.zeb_decompress_trellis_3inst_cpu(w13[e], 2 * inter, hidden).float() for e in range(E)]
            W2 = [C.zeb_decompress_trellis_3inst_cpu(w2[e], hidden, inter).float() for e in range(E)]

            def bracket(x, sv, su, W, ws, mn, mm, fht):
                y = fht(fht((x * sv).contiguous(), mn) @ W.t() * ws, mm)
                return y * su

            def dense_moe(x, ids, wts, dtype=torch.float32):
                fht = C.zeb_blockdiag_fht_cpu if dtype == torch.float32 else blockdiag_hadamard
                out = torch.zeros(x.shape[0], hidden, dtype=dtype)
                for e in range(E):
                    tok, slot = (ids == e).nonzero(as_tuple=True)
                    if tok.numel() == 0:
                        continue
                    h = bracket(x[tok].to(dtype), w13_sv.to(dtype), w13_su[e].to(dtype), W13[e].to(dtype),
                                ws13[e].item(), mh, m2i, fht)
                    act = torch.nn.functional.silu(h[:, :inter]) * h[:, inter:]
                    z = bracket(act, w2_sv.to(dtype), w2_su[e].to(dtype), W2[e].to(dtype), ws2[e].item(), mi, mh, fht)
                    out.index_add_(0, tok, z * wts[tok, slot].to(dtype)[:, None])
                return out

            for T in (1, 8, 64):
                x = torch.randn(T, hidden, generator=g)
                ids = torch.stack([torch.randperm(E, generator=g)[:topk] for _ in range(T)])
                wts = torch.rand(T, topk, generator=g)
                fused = lambda: C.zeb_fused_moe_trellis_3inst_cpu(
                    x, ids, wts, w13, w13_su, w13_sv, ws13, w2, w2_su, w2_sv, ws2, hidden, inter, 2 * inter,
                    mh, m2i, mi, mh, 0)
                s, d = interleaved([fused, lambda: dense_moe(x, ids, wts)], 3 if quick else 5, 0.1)
                ref = dense_moe(x, ids, wts, torch.float64)
                dev = ((fused() - ref).abs().max() / ref.abs().max()).item()
                t.add(R, T, s * 1e3, d * 1e3, d / s, f"{dev:.1e}")
    return t


def bench_quant(quick):
    """Quantiser quality on iid Gaussian weights and its speed, against the scalar search tier."""
    tq = Table("Quantiser quality (iid Gaussian 256 x 1024, 262,144 weights; squared error per unit variance "
               "after the round trip with the least-squares scale; 'x bound' = error / 2^-2R)",
               ["R", "rel MSE", "goal", "x bound"])
    tq.header()
    g = torch.Generator().manual_seed(0)
    W = torch.randn(256, 1024, generator=g, dtype=torch.float64)
    table = quant.decode_table().double()
    goals = quant.REL_ERROR
    for R in (1, 2, 3, 4):
        _, states, _ = quant.quantize_targets(W * quant.TARGET_STD[R], R, return_states=True)
        v = table[states.long()]
        a = float((v * W).sum() / (v * v).sum())
        mse = float(((a * v - W) ** 2).sum() / (W ** 2).sum())
        tq.add(R, mse, goals[R], mse / 2.0 ** (-2 * R))

    ts = Table(f"Quantiser speed (quantize_linear of a 768 x 576 matrix, search and packing included, "
               f"{torch.get_num_threads()} threads; the scalar tier on its first 64 rows; 'x scalar' = time per "
               f"weight of the scalar search tier / this tier's)",
               ["R", "tier", "weights/s", "x scalar"])
    ts.header()
    W = torch.randn(768, 576, generator=g)
    tier = quant.search_isa()
    try:
        for R in ((2,) if quick else (2, 3, 4)):
            rate = {}
            for t, w, repeat in (("scalar", W[:64], 1), (tier, W, 3)):
                quant.set_search_isa(t)
                rate[t] = w.numel() / median_time(lambda: quant.quantize_linear(w, R), repeat)
            for t in dict.fromkeys((tier, "scalar")):
                ts.add(R, t, f"{rate[t]:,.0f}", rate[t] / rate["scalar"])
    finally:
        quant.set_search_isa(tier)
    return [tq, ts]


def bench_model(threads_list, quick, draft_main=None):
    """SmolLM2-135M-Instruct end to end: prompt and generation speed, dense and quantised (the native step and
    the compiled Python step), every runner taking turns with every other in the same rounds; the share of a
    native step's time in the trellis products and in the head, timed directly; verification in batches
    against plain greedy generation; and, with ``draft_main`` (a larger model of its tokenizer, quantised at
    R = 4 once), that model drafted for by SmolLM2-135M at R = 4."""
    try:
        path = fetch_hub()
    except RuntimeError as e:
        print(f"\nmodel section skipped: {e}")
        return None
    n_new, n_revise = (32, 64) if quick else (128, 160)
    t = Table(f"SmolLM2-135M-Instruct (tokens/s; prompt of 256 tokens, generation of {n_new} tokens after a short "
              "prompt; medians of 3 rounds in which every row's runner takes its turn; int8 output head; 'x dense' "
              "= against the dense model's figure; 'products', 'head' = share of a native step's time, timed "
              "directly)",
              ["model", "step", "threads", "prompt tok/s", "prompt x dense", "gen tok/s", "gen x dense", "products",
               "head"])
    tv = Table(f"SmolLM2-135M-Instruct R=4 served (zeb-trellis serve in a process of its own, int8 head, a slot "
               f"for each client; streaming greedy chat requests of {32 if quick else 64} tokens, at least 4 and 2 a "
               f"client; "
               f"tokens/s in all, medians of 2 rounds in which every client count takes its turn)",
               ["threads", "clients", "tok/s", "x 1 client"])
    ts = Table(f"SmolLM2-135M-Instruct, verification in batches (native step, greedy, a prompt asking to revise a "
               f"paragraph, up to {n_revise} tokens; drafts from the context, {SPECULATE} a step; medians of 3 "
               f"taking turns with plain greedy generation)",
               ["model", "threads", "plain tok/s", "drafted tok/s", "x plain", "tokens/step", "same tokens"])
    text = LICENCE.read_text(encoding="utf-8")
    rows = []  # (model, step, runner)
    tok = None
    served = None   # the R = 4 model, for the serving rows
    for bits in ((None, 4) if quick else (None, 2, 3, 4)):
        parts = load(str(path), bits)
        served = parts if bits == 4 else served
        tok = parts.tokenizer
        label = "dense" if bits is None else f"R={bits}"
        for step in ("python",) if bits is None else ("native", "python"):
            rows.append((label, step, Runner(parts.decoder(head="int8"), compile=True, native=step == "native")))
    served_folder = save_model(Path(tempfile.mkdtemp(prefix="zeb-bench-")) / "R4", served.decoder(head="int8"),
                               served.tokenizer)
    prompt = tok.encode(text)[:256]
    short = tok.encode(tok.apply_chat_template([{"role": "user", "content": "Tell me about Paris."}]))
    t.header()
    drafted_rows, served_rows = [], []
    for threads in threads_list:
        torch.set_num_threads(threads)
        for _, _, runner in rows:
            runner.generate(short, 8, stop_ids=[], max_seq=512)  # compiles (once) and warms up
        gen = [[] for _ in rows]
        pre = [[] for _ in rows]
        for _ in range(3):
            for i, (_, _, runner) in enumerate(rows):
                gen[i].append(runner.generate(short, n_new, stop_ids=[], max_seq=512).tokens_per_s)
                pre[i].append(256 / runner.generate(prompt, 1, stop_ids=[], max_seq=512).prompt_seconds)
        dense_gen, dense_pre = statistics.median(gen[0]), statistics.median(pre[0])
        for i, (label, step, runner) in enumerate(rows):
            g, p = statistics.median(gen[i]), statistics.median(pre[i])
            products, head = _native_split(runner) if step == "native" else ("", "")
            t.add(label, step, threads, p, f"{p / dense_pre:.2f}", g, f"{g / dense_gen:.2f}", products, head)
        for label, step, runner in rows:
            if step == "native":
                drafted_rows.append((label, threads, *_speculation(runner, tok, n_revise)))
        try:
            served_rows.extend((threads, *row) for row in serving_rows(served_folder, threads,
                                                                       max_tokens=32 if quick else 64))
        except RuntimeError as e:
            print(f"\nserving rows skipped: {e}")
    shutil.rmtree(served_folder.parent, ignore_errors=True)
    print()
    ts.header()
    for row in drafted_rows:
        ts.add(*row)
    tables = [t, ts]
    if served_rows:
        tv.header()
        for row in served_rows:
            tv.add(*row)
        tables.append(tv)
    if draft_main is not None:
        tables.append(_draft_model_table(draft_main, served, threads_list, n_revise))
    return tables


def scale_table(model, bits_list, folder, threads, quantize_options=()):
    """The scale section's rows of one model as a table (a column per figure)."""
    rows = bench_scale(model, bits_list, folder, threads, quantize_options)
    t = Table(f"{model} through the command (quantised on {threads} threads; generation of 128 "
              f"tokens after a short chat prompt; peaks sampled from /proc: resident, private resident, and the "
              f"data size that prlimit --data limits)", list(rows[0]))
    t.header()
    for row in rows:
        t.add(*row.values())
    return t


SPECULATE = 5
"""Drafted tokens a step in the benchmark's verification rows."""

REVISE_PROMPT = ("Here is a paragraph:\n\nThe committee have decided that the new library will opened next spring, "
                 "after the builders has finished the roof and the windows. Every residents are invited to the "
                 "ceremony, which will includes a short speech by the mayor and a tour of the reading rooms, the "
                 "childrens corner and the new computer room.\n\nRewrite it in the past tense.")


REPEAT_PROMPT = ("Here is a paragraph:\n\nThe committee has decided that the new library will open next spring, after "
                 "the builders have finished the roof and the windows. Every resident is invited to the ceremony, "
                 "which will include a short speech by the mayor and a tour of the reading rooms, the children's "
                 "corner and the new computer room.\n\nRepeat it word for word.")


def _draft_model_table(model, draft_parts, threads_list, n_new):
    """A larger model (quantised at R = 4 on first use) drafted for by SmolLM2-135M at R = 4 on its own native
    step, beside its plain greedy generation and the context's drafts alone, on a chat prompt and on one asking
    to repeat a paragraph."""
    parts = load(model, 4)
    tok = parts.tokenizer
    t = Table(f"{model} at R=4 drafted for by SmolLM2-135M-Instruct at R=4 (native steps, greedy, up to {n_new} "
              f"tokens; up to {MAX_DRAFTS} drafts a step, as many as pay; 'both': the context's where they are "
              f"accepted as often, else the draft model's; medians of 3 taking turns with plain greedy generation)",
              ["prompt", "threads", "plain tok/s", "context tok/s", "context x plain", "context tokens/step",
               "both tok/s", "both x plain", "both tokens/step", "same tokens"])
    t.header()
    runner = Runner(parts.decoder(head="int8"), compile=False)
    drafts = BothDrafts(ModelDrafts(Runner(draft_parts.decoder(head="int8"), compile=False)))
    prompts = {"chat": "Tell me about Paris.", "repeat": REPEAT_PROMPT}
    for threads in threads_list:
        torch.set_num_threads(threads)
        for name, text in prompts.items():
            ids = tok.encode(tok.apply_chat_template([{"role": "user", "content": text}]))
            sources = {"plain": None, "context": ContextDrafts(), "both": drafts}
            gens = {k: [] for k in sources}
            for _ in range(4):   # the first round warms up and measures the plan's costs
                for k, source in sources.items():
                    gens[k].append(runner.generate(ids, n_new, max_seq=1024, speculate=MAX_DRAFTS if source else 0,
                                                   drafts=source))
            rate = {k: statistics.median(g.tokens_per_s for g in v[1:]) for k, v in gens.items()}
            same = all(g.ids == gens["plain"][0].ids for v in gens.values() for g in v)
            t.add(name, threads, rate["plain"], rate["context"], f"{rate['context'] / rate['plain']:.2f}",
                  f"{gens['context'][-1].tokens_per_step:.2f}", rate["both"], f"{rate['both'] / rate['plain']:.2f}",
                  f"{gens['both'][-1].tokens_per_step:.2f}", "yes" if same else "NO")
    return t


MAX_DRAFTS = MAX_ROWS - 1
"""The most drafts a step of the draft model table verifies (``--speculate``'s largest: the step's other row
is the next token)."""


def _speculation(runner, tok, n_new):
    """(plain tok/s, speculative tok/s, ratio, tokens a step, same tokens) on the revision prompt."""
    ids = tok.encode(tok.apply_chat_template([{"role": "user", "content": REVISE_PROMPT}]))
    runner.generate(ids, 8, max_seq=512, speculate=SPECULATE)  # warms up
    plain, drafted = [], []
    for _ in range(3):
        plain.append(runner.generate(ids, n_new, max_seq=512))
        drafted.append(runner.generate(ids, n_new, max_seq=512, speculate=SPECULATE))
    p = statistics.median(g.tokens_per_s for g in plain)
    q = statistics.median(g.tokens_per_s for g in drafted)
    same = all(g.ids == plain[0].ids for g in plain + drafted)
    return p, q, f"{q / p:.2f}", f"{drafted[0].tokens_per_step:.2f}", "yes" if same else "NO"


@torch.inference_mode()
def _native_split(runner, positions=(30, 130)):
    """Shares of a native step's time (positions 30..129 of a 512-position cache) in the trellis products
    (each projection called alone through the kernels) and in the head."""
    d = runner.decoder
    runner.prepare(512)
    runner.prefill(list(range(100, 100 + positions[0])))
    step = runner.native_step()
    tok = torch.tensor([5])

    def native():
        for p in range(*positions):
            step(tok, p)

    layers = [m for _, m in d.linear_layers()]
    xs = [torch.randn(m.in_features) for m in layers]
    outs = [torch.empty(m.out_features) for m in layers]

    def products():
        for m, x, o in zip(layers, xs, outs):
            C.zeb_decode_matvec_trellis_3inst_cpu(x, m.trellis_packed, m.out_features, m.in_features, 1.0, out=o)
            if m.trellis_packed2 is not None:
                C.zeb_decode_matvec_trellis_3inst_cpu(x, m.trellis_packed2, m.out_features, m.in_features, 1.0,
                                                      out=o, accum=True)

    xh = torch.randn(1, d.cfg.dim)
    head = getattr(d.head, "weight_int8", None)

    def head_product():
        if head is not None:
            torch.ops.zeb_trellis.int8_linear(xh, head, d.head.scale_f32)
        else:
            d.head(xh)

    n = positions[1] - positions[0]
    t_step, t_products, t_head = interleaved([native, products, head_product], 5)
    t_step /= n
    return f"{100 * t_products / t_step:.0f}%", f"{100 * t_head / t_step:.0f}%"


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m zeb_trellis.bench",
                                 description="Speed of the kernels, layers and quantiser against dense fp32.")
    ap.add_argument("--quick", action="store_true", help="fewer shapes, batches and repeats")
    ap.add_argument("--sections", default="products,layer,moe,quant",
                    help="comma-separated, of: products (matvec/matmul/wide product by batch, every tier), layer "
                         "(the fused layer's fixed cost at batch 1), linear (fused layers of 4096-wide model "
                         "shapes), moe (the fused MoE block), quant (the quantiser), model (SmolLM2 end to end, "
                         "quantised once and cached), scale (each MODEL through the command at each --scale-bits: "
                         "folder size, quantising's stages and peak memory, running's peak memory and speed, "
                         "scores); default %(default)s")
    ap.add_argument("models", nargs="*", metavar="MODEL", help="the models of the scale section (hub ids, folders "
                    "or GGUF files)")
    ap.add_argument("--scale-bits", default="4", help="comma-separated R of the scale section (default %(default)s)")
    ap.add_argument("--scale-quantize", default="", metavar="OPTIONS",
                    help="options of the scale section's quantize (default: none, the command's defaults)")
    ap.add_argument("--scale-dir", default="build/scale",
                    help="where the scale section keeps its quantised folders (default %(default)s)")
    ap.add_argument("--draft-main", default=None, metavar="MODEL",
                    help="model section: also this larger model of SmolLM2's tokenizer (quantised at R=4 once), "
                         "drafted for by SmolLM2-135M at R=4, such as HuggingFaceTB/SmolLM2-1.7B-Instruct")
    ap.add_argument("--tiers", default=None, help="comma-separated tiers for the product table (default: all available)")
    ap.add_argument("--json", default=None, help="write the tables to this JSON file")
    ap.add_argument("--plot", default=None, help="draw the tables into this image file (PNG; needs matplotlib)")
    ap.add_argument("--replot", default=None, metavar="JSON",
                    help="measure nothing: draw the tables of a --json file of an earlier run into --plot")
    args = ap.parse_args(argv)
    if args.replot:
        if not args.plot:
            ap.error("--replot needs --plot")
        with open(args.replot) as f:
            saved = json.load(f)
        tables = []
        for d in saved["tables"]:
            t = Table(d["title"], d["columns"])
            t.rows = [tuple(r) for r in d["rows"]]
            tables.append(t)
        plot_tables(tables, args.plot, f"zeb_trellis benchmark: tiers {', '.join(saved['tiers'])}; automatic "
                    f"{saved['auto']}")
        return
    if args.plot:
        try:
            import matplotlib  # noqa: F401  (deferred: optional, only asked for with --plot)
        except ImportError:
            ap.error("--plot needs matplotlib (pip install matplotlib)")

    available = [t for t in TIERS if C.zeb_cpu_isa_available(t)]
    auto = C.zeb_cpu_active_isa()
    print(f"tiers available: {', '.join(available)}; automatic choice: {auto}; "
          f"torch threads: {torch.get_num_threads()}")
    tiers = args.tiers.split(",") if args.tiers else available
    sections = args.sections.split(",")
    tables = []
    start_threads = torch.get_num_threads()
    try:
        threads = sorted({1, start_threads})
        if "products" in sections:
            tables.append(bench_products(tiers, threads, args.quick))
            tables.append(product_ratios(tables[-1]))
        if "layer" in sections:
            tables.append(bench_layer_cost(threads, args.quick))
        torch.set_num_threads(start_threads)
        if "linear" in sections:
            tables.append(bench_linear([auto], args.quick))
        if "moe" in sections:
            tables.append(bench_moe([auto], args.quick))
        if "quant" in sections:
            tables.extend(bench_quant(args.quick))
        if "model" in sections:
            tables.extend(bench_model(threads, args.quick, args.draft_main) or [])
        if "scale" in sections:
            if not args.models:
                ap.error("the scale section needs at least one MODEL")
            for model in args.models:
                tables.append(scale_table(model, [int(b) for b in args.scale_bits.split(",")],
                                          Path(args.scale_dir) / model.replace("/", "--"), start_threads,
                                          args.scale_quantize.split()))
    finally:
        torch.set_num_threads(start_threads)
        C.zeb_cpu_set_isa(auto)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"tiers": available, "auto": auto, "tables": [t.as_dict() for t in tables]}, f, indent=1)
    if args.plot:
        plot_tables(tables, args.plot, f"zeb_trellis benchmark: tiers {', '.join(available)}; automatic {auto}; "
                    f"{start_threads} torch threads")
        print(f"\nplot written to {args.plot}")


if __name__ == "__main__":
    main()
