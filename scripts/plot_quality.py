#!/usr/bin/env python3
"""Draws the perplexity rise and the KL to the reference against stored bits per weight (smollm2_eval.py --json).

    python3 scripts/smollm2_eval.py --bits 2,3,4,2.5 --finetune 120 --json results.json
    python3 scripts/plot_quality.py results.json [more.json ...] --out docs/quality.png

One series per mode (plain, ldlq, ldlq fine-tuned; a budget's rows join the
series of their mode), the reference's perplexity as 0 %.  Rows of several
files are drawn together; a file's rows scored on another text or reference
are refused.
"""

import argparse
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def rows(paths):
    """(mode, bits per weight, perplexity rise in %, name, mean KL) of every quantised row of the files."""
    out, ref = [], None
    for path in paths:
        with open(path, encoding="utf-8") as fh:
            data = json.load(fh)
        scores = {s["name"]: s for s in data["scores"]}
        base = scores["reference"]
        if ref is not None and (abs(base["perplexity"] - ref["perplexity"]) > 1e-9 or base["tokens"] != ref["tokens"]):
            raise SystemExit(f"{path}: scored against another reference or text than the files before it")
        ref = base
        for name, info in data["quantisation"].items():
            if name not in scores or "bits_per_weight" not in info:
                continue
            mode = re.sub(r"^(R=\d|budget [\d.]+)(\+\d)?", "", name).strip() or "plain"
            rise = 100 * (scores[name]["perplexity"] / base["perplexity"] - 1)
            out.append((mode, info["bits_per_weight"], rise, name, scores[name]["kl"]))
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", nargs="+", help="JSON files written by smollm2_eval.py --json")
    ap.add_argument("--out", default="docs/quality.png", help="the figure to write (default %(default)s)")
    args = ap.parse_args(argv)
    data = rows(args.results)
    if not data:
        raise SystemExit("no quantised rows with bits per weight in these files")
    # Fine-tuning on text like the scored one can push perplexity below the reference's without bringing the
    # model closer to it, so the KL to the reference is drawn beside the perplexity rise.
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    for panel, (ax, column, label) in enumerate(zip(axes, (2, 4), (
            "perplexity rise over the unquantised model (%)", "mean KL to the unquantised model (nats/token)"))):
        for mode in sorted({r[0] for r in data}):
            pts = sorted((r[1], r[column], r[3]) for r in data if r[0] == mode)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=mode.replace("+ft", "fine-tuned"))
            for b, y, name in pts:
                ax.annotate(name.split(" ")[0] if not name.startswith("budget") else "budget " + name.split(" ")[1],
                            (b, y), textcoords="offset points", xytext=(4, 4), fontsize=7)
        if panel == 0:
            ax.set_yscale("symlog", linthresh=1.0)  # a fine-tuned row may fall below the reference
            ax.axhline(0.0, color="grey", lw=0.8)
        else:
            ax.set_yscale("log")
        ax.set_xlabel("bits per weight stored (packed words, scale vectors, scales)")
        ax.set_ylabel(label)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.suptitle("SmolLM2-135M-Instruct, Apache-2.0 text (2048 tokens)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"wrote {args.out} ({len(data)} rows)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
