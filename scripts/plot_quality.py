#!/usr/bin/env python3
"""Draws the mean KL to the reference against stored bits per weight, a panel for each kind of text.

    python3 scripts/smollm2_eval.py --bits 2,3,4 --finetune 120 --other-texts --json results.json
    python3 scripts/plot_quality.py results.json [more.json ...] --out docs/quality.png
    python3 scripts/plot_quality.py docs/smollm2_texts.json --peer docs/peer_quality.json --out docs/quality.png

The files are what smollm2_eval.py --json writes (the scored text and ``other_texts``) or
docs/smollm2_texts.json (``texts``).  One series per mode (ldlq, ldlq fine-tuned, plain; a
budget's rows join the series of their mode).  ``--peer`` adds the peer runtime's quoted
points to the panel of the text nearest the one they were scored on (manual pages).
"""

import argparse
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PEER_PANEL = "manual-pages"


def texts_of(data):
    """{text: [scores]} of a results file of either shape."""
    if "texts" in data:
        return data["texts"]
    return {"licence": data["scores"], **data.get("other_texts", {})}


def rows(paths):
    """{text: [(mode, bits per weight, name, mean KL)]} of every quantised row of the files."""
    out = {}
    for path in paths:
        with open(path, encoding="utf-8") as fh:
            data = json.load(fh)
        for text, scores in texts_of(data).items():
            by_name = {s["name"]: s for s in scores}
            for name, info in data["quantisation"].items():
                if name not in by_name or "bits_per_weight" not in info:
                    continue
                mode = re.sub(r"^(R=\d|budget [\d.]+)(\+\d)?", "", name).strip() or "plain"
                out.setdefault(text, []).append((mode, info["bits_per_weight"], name, by_name[name]["kl"]))
    return out


def peer_points(path):
    with open(path, encoding="utf-8") as fh:
        peer = json.load(fh)
    pts = []
    for r in peer["rows"]:
        bits = re.search(r"[\d.]+", str(r["bits_per_weight"] or ""))
        if bits:
            pts.append((float(bits.group()), r["kl"], r["name"]))
    return pts


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", nargs="+", help="JSON files written by smollm2_eval.py --json")
    ap.add_argument("--peer", default=None, help="the peer runtime's quoted figures (docs/peer_quality.json)")
    ap.add_argument("--out", default="docs/quality.png", help="the figure to write (default %(default)s)")
    args = ap.parse_args(argv)
    data = rows(args.results)
    if not data:
        raise SystemExit("no quantised rows with bits per weight in these files")
    fig, axes = plt.subplots(1, len(data), figsize=(5.2 * len(data), 5.6), squeeze=False)
    for ax, (text, pts_all) in zip(axes[0], data.items()):
        for mode in sorted({r[0] for r in pts_all}):
            pts = sorted((r[1], r[3], r[2]) for r in pts_all if r[0] == mode)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=mode.replace("+ft", "fine-tuned"))
            for b, y, name in pts:
                ax.annotate(name.split(" ")[0] if not name.startswith("budget") else "budget " + name.split(" ")[1],
                            (b, y), textcoords="offset points", xytext=(4, 4), fontsize=7)
        if args.peer and text == PEER_PANEL:
            peer = peer_points(args.peer)
            ax.scatter([p[0] for p in peer], [p[1] for p in peer], marker="s", color="black",
                       label="peer runtime (a software manual's prose)")
            for b, y, name in peer:
                ax.annotate(name, (b, y), textcoords="offset points", xytext=(4, -10), fontsize=7)
        ax.set_yscale("log")
        ax.set_title(text)
        ax.set_xlabel("bits per weight stored")
        ax.set_ylabel("mean KL to the unquantised model (nats/token)")
        ax.grid(True, which="both", alpha=0.3)
    # one legend for every panel, below them: inside a panel it hides the points
    labels = {}
    for ax in axes[0]:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            labels.setdefault(label, handle)
    fig.legend(list(labels.values()), list(labels), loc="lower center", ncol=3, fontsize=8)
    fig.suptitle("SmolLM2-135M-Instruct against the unquantised model, 2048 tokens of each text")
    fig.tight_layout(rect=(0, 0.06 + 0.035 * ((len(labels) + 2) // 3), 1, 1))
    fig.savefig(args.out, dpi=110)
    print(f"wrote {args.out} ({sum(len(v) for v in data.values())} points)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
