#!/usr/bin/env python3
"""The 3INST code's own limit on iid Gaussian data: an exact float64 Viterbi search over long open streams.

    python3 scripts/trellis_limit.py [--streams 6] [--length 4096] [--bits 1,2,3]

No closing, no fixed-point metric: the least squared error any path of the
bitshift trellis reaches, with the least-squares scale, per unit variance.  A
tile of 256 closed states cannot do better.  Plain torch, one thread; about a
minute per R with the defaults.
"""

import argparse

import torch

from zeb_trellis import quant


def best_path(x: torch.Tensor, R: int, table: torch.Tensor) -> torch.Tensor:
    """States of the least-squared-error path over targets x (any start, any end)."""
    Q, T = 1 << (16 - R), 1 << R
    up = torch.arange(65536) >> R          # state s is reached from the T states whose low 16-R bits are s >> R
    cost = (table - x[0]) ** 2
    back = torch.empty(len(x), Q, dtype=torch.uint8)
    for i in range(1, len(x)):
        best, arg = cost.view(T, Q).min(0)  # row t holds the states t*Q + u: the predecessors of u's successors
        back[i] = arg.to(torch.uint8)
        cost = best[up] + (table - x[i]) ** 2
    s = int(cost.argmin())
    states = [s]
    for i in range(len(x) - 1, 0, -1):
        s = (s >> R) | (int(back[i][s >> R]) << (16 - R))
        states.append(s)
    return torch.tensor(states[::-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--streams", type=int, default=6)
    ap.add_argument("--length", type=int, default=4096)
    ap.add_argument("--bits", default="1,2,3")
    args = ap.parse_args()
    torch.set_num_threads(1)
    table = quant.decode_table().double()
    for R in (int(b) for b in args.bits.split(",")):
        g = torch.Generator().manual_seed(R)
        X = torch.randn(args.streams, args.length, generator=g, dtype=torch.float64)
        X /= X.pow(2).mean().sqrt()
        V = torch.stack([table[best_path(x * quant.TARGET_STD[R], R, table)] for x in X])
        a = float((V * X).sum() / (V * V).sum())
        print(f"R={R}: {float(((X - a * V) ** 2).mean()):.5f} per unit variance "
              f"({X.numel()} weights; 2^-2R = {2.0 ** (-2 * R):.5f})", flush=True)


if __name__ == "__main__":
    main()
