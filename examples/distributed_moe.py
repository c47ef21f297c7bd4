"""Experts and layers split across processes with torch.distributed (gloo, CPU).

One block of a model, run by every rank of a process group:

    h = TrellisLinear(x)        split by output rows:  each rank computes out/world rows of
                                                       the product, all_gather concatenates
                                                       them, every rank applies the output
                                                       Hadamard transform and sign vector
    y = TrellisMoE(h, routing)  split by experts:      each rank holds E/world experts and
                                                       skips the slots routed elsewhere,
                                                       all_reduce sums the partial outputs

and, on rank 0, the same block in one process for comparison.

Run it on this machine with two processes:

    python examples/distributed_moe.py --nproc 2

(the script starts the processes itself, with MASTER_ADDR=127.0.0.1 and a free
MASTER_PORT), or under any launcher that sets RANK, WORLD_SIZE, MASTER_ADDR and
MASTER_PORT, for example

    torchrun --nproc-per-node 2 examples/distributed_moe.py

Every rank builds the whole (random) model from the same seed and keeps only
its shard; a real deployment would load only its shard from a checkpoint.
"""

import argparse
import datetime
import os
import socket
import statistics
import subprocess
import sys
import time

import torch
import torch.distributed as dist

import zeb_trellis
from zeb_trellis import TrellisLinear, TrellisMoE


def random_model(seed, hidden, inter, experts, bits):
    """A random TrellisLinear (hidden -> hidden) and TrellisMoE, the same for a given seed."""
    g = torch.Generator().manual_seed(seed)
    packed = lambda *lead, m, k, R: torch.randint(-32768, 32768, (*lead, (m // 16) * (k // 16), 16 * R),
                                                  dtype=torch.int16, generator=g)
    sign = lambda *s: torch.randint(0, 2, s, generator=g).float() * 2 - 1
    linear = TrellisLinear.from_packed(packed(m=hidden, k=hidden, R=bits), sign(hidden), sign(hidden),
                                       wscale=1.0 / hidden ** 0.5)
    moe = TrellisMoE.from_packed(
        packed(experts, m=2 * inter, k=hidden, R=bits), sign(experts, 2 * inter), sign(hidden),
        torch.full((experts,), 1.0 / hidden ** 0.5), packed(experts, m=hidden, k=inter, R=bits),
        sign(experts, hidden), sign(inter), torch.full((experts,), 1.0 / inter ** 0.5))
    return linear, moe


def random_batch(seed, tokens, hidden, experts, top_k):
    g = torch.Generator().manual_seed(seed + 1)
    x = torch.randn(tokens, hidden, generator=g)
    ids = torch.stack([torch.randperm(experts, generator=g)[:top_k] for _ in range(tokens)])
    weights = torch.softmax(torch.randn(tokens, top_k, generator=g), -1)
    return x, ids, weights


def sharded_block(linear_shard, finish_linear, moe_shard, x, ids, weights, world):
    """The block on this rank's shards; every rank returns the full result."""
    parts = [torch.empty(x.shape[0], linear_shard.out_features) for _ in range(world)]
    dist.all_gather(parts, linear_shard(x))
    h = finish_linear(torch.cat(parts, dim=-1))
    y = moe_shard(h, ids, weights)
    dist.all_reduce(y)  # sum of the ranks' partial MoE outputs
    return y


def median_ms(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * statistics.median(times)


def run_rank(args):
    rank, world = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    if args.threads:
        torch.set_num_threads(args.threads)
    dist.init_process_group("gloo", rank=rank, world_size=world, timeout=datetime.timedelta(seconds=args.timeout))
    try:
        linear, moe = random_model(args.seed, args.hidden, args.inter, args.experts, args.bits)
        # The output Hadamard block spans all rows here, so the shards stop before it and every rank
        # applies it (with the output sign vector) to the gathered rows.
        linear_shard = linear.shard_rows(rank, world, defer_output_transform=True)
        moe_shard = moe.shard(rank, world)
        su, meta_m = linear.su, linear.blocks_m_meta

        def finish_linear(h):
            return torch.ops.zeb_trellis.blockdiag_fht(h, meta_m) * su

        del linear, moe  # a rank keeps only its shards
        x, ids, weights = random_batch(args.seed, args.tokens, args.hidden, args.experts, args.top_k)
        block = lambda: sharded_block(linear_shard, finish_linear, moe_shard, x, ids, weights, world)
        y = block()
        dist.barrier()
        ms = median_ms(block, args.repeat)
        if rank == 0:
            linear, moe = random_model(args.seed, args.hidden, args.inter, args.experts, args.bits)
            ref = moe(linear(x), ids, weights)
            single_ms = median_ms(lambda: moe(linear(x), ids, weights), args.repeat)
            diff = (y - ref).abs().max().item()
            scale = ref.abs().max().item()
            threads = torch.get_num_threads()
            print(f"{world} processes (tier {zeb_trellis.active_isa()}, {threads} thread{'s' * (threads != 1)} each): "
                  f"{args.tokens} tokens, hidden {args.hidden}, {args.experts} experts, top-{args.top_k}, "
                  f"R = {args.bits}")
            print(f"  sharded block: {ms:.2f} ms; the whole block in one process with as many threads: "
                  f"{single_ms:.2f} ms")
            print(f"  max |sharded - one process| = {diff:.3g} (max |y| = {scale:.3g})")
            if not diff <= 1e-5 * max(scale, 1.0):
                print("  MISMATCH", file=sys.stderr)
                return 1
            print("  match")
        return 0
    finally:
        dist.destroy_process_group()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(args, argv):
    """Starts args.nproc copies of this script over loopback and waits for them (at most args.timeout s)."""
    env = dict(os.environ, MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()), WORLD_SIZE=str(args.nproc))
    env.setdefault("GLOO_SOCKET_IFNAME", "lo")
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), *argv], env=dict(env, RANK=str(r)))
             for r in range(args.nproc)]
    deadline = time.monotonic() + args.timeout
    codes = []
    try:
        for p in procs:
            codes.append(p.wait(timeout=max(1.0, deadline - time.monotonic())))
    except subprocess.TimeoutExpired:
        print(f"timed out after {args.timeout} s", file=sys.stderr)
        return 124
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return max(codes, key=abs)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nproc", type=int, default=2, help="processes to start when not under a launcher")
    ap.add_argument("--hidden", type=int, default=1024)
    ap.add_argument("--inter", type=int, default=512)
    ap.add_argument("--experts", type=int, default=8)
    ap.add_argument("--top-k", type=int, default=2)
    ap.add_argument("--tokens", type=int, default=8)
    ap.add_argument("--bits", type=int, default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=5, help="timed repetitions")
    ap.add_argument("--threads", type=int, default=1, help="torch threads per process (0: torch's default)")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds before giving up")
    args = ap.parse_args(argv)
    if "RANK" in os.environ:
        return run_rank(args)
    return launch(args, argv)


if __name__ == "__main__":
    sys.exit(main())
