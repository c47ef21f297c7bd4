"""Draws docs/layout.png, the packed trellis layout: groups of a matrix, slots, lanes, and one lane's words.

    python docs/make_layout_figure.py [--out docs/layout.png] [--bits 2]

Everything drawn is computed from the layout rules (written out in the functions
below), for a 64 x 128 matrix: 2 row blocks of 32 rows, 4 groups of 32 columns
per row block.
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import FancyArrowPatch, Rectangle  # noqa: E402

M, K = 64, 128


def slot_of(submi, subki):
    """Position of a tile in its group: the upper-left, lower-left, upper-right, lower-right tiles are 0, 1, 2, 3."""
    return submi + 2 * subki


def lane_state_position(lane, j):
    """(tile row, tile column) of state j (0..7) of lane `lane` (0..31)."""
    return (lane >> 2) + 8 * ((j >> 1) & 1), 2 * (lane & 3) + (j & 1) + 8 * (j >> 2)


def group_word_offset(p, G, R):
    """First 16-bit word of group (row block p, column group G) in the packed tensor."""
    return (p * (K // 32) + G) * 64 * R


def draw_matrix(ax, R):
    ax.set_title(f"1. A {M} x {K} matrix: row blocks of 32 rows, groups of 32 x 32,\n"
                 "stored group after group (number = order in memory); each group holds 4 tiles (slots)",
                 fontsize=9)
    cmap = plt.get_cmap("Pastel1")
    for p in range(M // 32):
        for G in range(K // 32):
            order = p * (K // 32) + G
            for submi in (0, 1):
                for subki in (0, 1):
                    s = slot_of(submi, subki)
                    ax.add_patch(Rectangle((32 * G + 16 * subki, 32 * p + 16 * submi), 16, 16, facecolor=cmap(s),
                                           edgecolor="grey", lw=0.5))
                    ax.text(32 * G + 16 * subki + 8, 32 * p + 16 * submi + 8, f"slot {s}", ha="center", va="center",
                            fontsize=6, color="dimgrey")
            ax.add_patch(Rectangle((32 * G, 32 * p), 32, 32, fill=False, edgecolor="black", lw=1.6))
            ax.text(32 * G + 2, 32 * p + 3.5, f"#{order}  words {group_word_offset(p, G, R)}..", fontsize=6.5,
                    weight="bold")
    for G in range(K // 32 - 1):
        ax.add_patch(FancyArrowPatch((32 * G + 26, 30), (32 * G + 38, 30), arrowstyle="->", mutation_scale=8))
    ax.set_xlim(0, K)
    ax.set_ylim(M, 0)
    ax.set_aspect("equal")
    ax.set_xticks(range(0, K + 1, 32))
    ax.set_yticks(range(0, M + 1, 16))
    ax.set_xlabel("column (input feature)")
    ax.set_ylabel("row (output feature)")


def draw_tile(ax):
    ax.set_title("2. One 16 x 16 tile: 32 lanes of 8 states each\n"
                 "(colour = lane; lanes 0 and 5 show their state numbers j)", fontsize=9)
    colours = [plt.get_cmap("tab20")(i) for i in range(20)] + [plt.get_cmap("tab20b")(i) for i in range(0, 20, 2)] \
        + [plt.get_cmap("Set3")(i) for i in range(2)]
    for lane in range(32):
        for j in range(8):
            r, c = lane_state_position(lane, j)
            ax.add_patch(Rectangle((c, r), 1, 1, facecolor=colours[lane], alpha=0.75, edgecolor="white", lw=0.5))
            if lane in (0, 5):
                ax.text(c + 0.5, r + 0.5, str(j), ha="center", va="center", fontsize=7, weight="bold")
            elif j == 0:
                ax.text(c + 0.5, r + 0.5, f"{lane}", ha="center", va="center", fontsize=5, color="black")
    ax.plot([8, 8], [0, 16], color="black", lw=0.8)
    ax.plot([0, 16], [8, 8], color="black", lw=0.8)
    ax.set_xlim(0, 16)
    ax.set_ylim(16, 0)
    ax.set_aspect("equal")
    ax.set_xticks(range(0, 17, 4))
    ax.set_yticks(range(0, 17, 4))
    ax.set_xlabel("tile column  (small numbers: lane of state 0)")
    ax.set_ylabel("tile row")


def draw_words(ax, R):
    ax.set_title(f"3. The {64 * R} words of one group (R = {R}): lane l owns words {2 * R}l .. {2 * R}l+{2 * R - 1}; "
                 f"read little-endian they hold\nthe lane's chunk of {8 * R} bits for each of the 4 slots. A tile's "
                 f"bit stream is its 32 chunks in lane order (MSB first);\nstate n = the 16-bit window starting at bit "
                 f"R*n of that stream (wrapping around at the end).", fontsize=9)
    lanes_shown = 4
    width = 2 * R
    for lane in range(lanes_shown):
        x0 = lane * (width + 0.6)
        for w in range(width):
            ax.add_patch(Rectangle((x0 + w, 2), 1, 1, facecolor="lightsteelblue", edgecolor="black", lw=0.6))
            ax.text(x0 + w + 0.5, 2.5, f"w{width * lane + w}", ha="center", va="center", fontsize=6.5)
        ax.text(x0 + width / 2, 3.4, f"lane {lane}", ha="center", fontsize=8)
    ax.text(lanes_shown * (width + 0.6), 2.5, ". . .  lane 31", va="center", fontsize=8)
    # Lane 0's 32R bits as four chunks, one per slot.
    cmap = plt.get_cmap("Pastel1")
    scale = width / 4
    for s in range(4):
        ax.add_patch(Rectangle((s * scale, 0), scale, 1, facecolor=cmap(s), edgecolor="black", lw=0.6))
        ax.text((s + 0.5) * scale, 0.5, f"slot {s}\nbits {8 * R * s}..{8 * R * (s + 1) - 1}", ha="center",
                va="center", fontsize=6)
    ax.text(width + 0.5, 0.5, "<- lane 0's words as one integer V (bit 0 = lowest bit of w0):\n"
            f"   the chunk of slot s = bits [{8 * R}s, {8 * R}s + {8 * R}) of V = the top {R} bits of the lane's "
            "states 0..7, state 0 first", va="center", fontsize=7)
    ax.set_xlim(-0.2, lanes_shown * (width + 0.6) + 4)
    ax.set_ylim(-0.2, 3.7)
    ax.axis("off")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout.png"))
    ap.add_argument("--bits", type=int, default=2, choices=(1, 2, 3, 4))
    args = ap.parse_args(argv)
    fig = plt.figure(figsize=(12, 8.2))
    grid = fig.add_gridspec(2, 2, width_ratios=[1.7, 1], height_ratios=[1.5, 0.75])
    draw_matrix(fig.add_subplot(grid[0, 0]), args.bits)
    draw_tile(fig.add_subplot(grid[0, 1]))
    draw_words(fig.add_subplot(grid[1, :]), args.bits)
    fig.suptitle(f"Packed trellis matrix: int16 [(m/16)*(k/16), 16*R], R = {args.bits} bits per weight", fontsize=12)
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)
    print(args.out)


if __name__ == "__main__":
    main()
