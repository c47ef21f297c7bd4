"""Experts and layers split across two processes with torch.distributed (gloo over loopback): the gathered
or reduced results match the same modules run in one process.

This file is also the worker: the test starts it twice as a script, with RANK and the rendezvous variables set.
"""

import datetime
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import torch
import torch.distributed as dist

from worker_runs import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, os.pardir, "examples", "distributed_moe.py")
WORLD, TIMEOUT = 2, 120
HIDDEN, INTER, E = 256, 128, 4

pytestmark = pytest.mark.skipif(not (dist.is_available() and dist.is_gloo_available()),
                                reason="torch.distributed with the gloo backend is not available")


def build():
    """The same model in every process: two linear layers (output blocks inside / across the shard
    boundary) and an MoE block, plus a batch with routing that includes skipped ids."""
    import reference as ref
    from zeb_trellis import TrellisLinear, TrellisMoE

    rng, g = np.random.default_rng(5), torch.Generator().manual_seed(5)
    packed = lambda m, k, R: torch.from_numpy(ref.random_packed(rng, m, k, R))
    sign = lambda *s: torch.randint(0, 2, s, generator=g).float() * 2 - 1
    aligned = torch.from_numpy(ref.meta_table([(0, 64), (64, 64), (128, 128)]))
    lin_local = TrellisLinear.from_packed(packed(HIDDEN, 128, 2), sign(128), sign(HIDDEN), 0.1, blocks_m_meta=aligned)
    lin_deferred = TrellisLinear.from_packed(packed(HIDDEN, 128, 3), sign(128), sign(HIDDEN), 0.1,
                                             trellis_packed2=packed(HIDDEN, 128, 1), inv_resid_scale2=0.5)
    moe = TrellisMoE.from_packed(
        torch.stack([packed(2 * INTER, HIDDEN, 2) for _ in range(E)]), sign(E, 2 * INTER), sign(HIDDEN),
        torch.full((E,), 0.06), torch.stack([packed(HIDDEN, INTER, 3) for _ in range(E)]), sign(E, HIDDEN),
        sign(INTER), torch.full((E,), 0.09))
    x = torch.randn(5, 128, generator=g)
    ids = torch.tensor([[0, 3], [2, 1], [1, -1], [3, 3], [E, 0]])
    wts = torch.rand(5, 2, generator=g)
    return lin_local, lin_deferred, moe, x, ids, wts


def worker():
    """One rank: hold the shards, run them, gather / reduce, save the results for the test."""
    sys.path.insert(0, HERE)
    import zeb_trellis  # noqa: F401  (registers torch.ops.zeb_trellis)

    torch.set_num_threads(1)
    rank = int(os.environ["RANK"])
    dist.init_process_group("gloo", rank=rank, world_size=WORLD, timeout=datetime.timedelta(seconds=60))
    try:
        lin_local, lin_deferred, moe, x, ids, wts = build()
        shard_local = lin_local.shard_rows(rank, WORLD)
        shard_deferred = lin_deferred.shard_rows(rank, WORLD, defer_output_transform=True)
        moe_shard = moe.shard(rank, WORLD)

        def gather(y):
            parts = [torch.empty_like(y) for _ in range(WORLD)]
            dist.all_gather(parts, y)
            return torch.cat(parts, -1)

        def step():
            h_local = gather(shard_local(x))
            h_deferred = lin_deferred.output_transform(gather(shard_deferred(x)))
            y = moe_shard(h_local, ids, wts)
            dist.all_reduce(y)
            return h_local, h_deferred, y

        results = step()
        dist.barrier()
        t0 = time.perf_counter()
        step()
        ms = 1e3 * (time.perf_counter() - t0)
        torch.save({"results": results, "ms": ms, "experts": (moe_shard.first_expert, moe_shard.num_experts)},
                   os.path.join(os.environ["ZEB_TEST_OUT"], f"rank{rank}.pt"))
    finally:
        dist.destroy_process_group()


def decoder_worker():
    """One rank of a split decoder: greedy generation from the saved models in ZEB_TEST_MODELS, split by
    rows and by layers, eager for the float model and compiled for the quantised one; rank 0 saves tokens
    and logits."""
    sys.path.insert(0, HERE)
    from zeb_trellis.models.generate import Runner
    from zeb_trellis.models.row_split import communication, init_from_environment, shard_decoder
    from zeb_trellis.models.decoder import Block
    from zeb_trellis.models.layer_split import split_layers
    from zeb_trellis.models.sources import load_model

    torch.set_num_threads(1)
    rank, world = init_from_environment(timeout_s=60)
    try:
        out = {}
        for name, head, compiled in DECODER_RUNS:
            # the Python step throughout, and for the quantised model the native one as well
            for split in ("one", "rows", "layers") + (("one native", "layers native") if name == "r4" else ()):
                parts = load_model(os.path.join(os.environ["ZEB_TEST_MODELS"], name))
                dec = parts.decoder(head=head)
                if split.startswith("one"):   # the whole model in this process, with its threads and step
                    detail = None
                elif split == "rows":
                    detail = (shard_decoder(dec, rank, world), communication(dec, world))
                else:
                    split_layers(dec, rank, [1] * world)
                    detail = [None] * world
                    mine = [i for i, layer in enumerate(dec.layers) if isinstance(layer, Block)]
                    dist.all_gather_object(detail, (mine, len(dec.linear_layers())))
                runner = Runner(dec, compile=compiled, native=split.endswith("native"))
                gen = runner.generate(decoder_prompt(parts), 10, stop_ids=[], keep_logits=True)
                assert (runner.native_step() is not None) == split.endswith("native"), split
                out[name, split] = (gen.ids, torch.stack(gen.logits), detail)
        if rank == 0:
            torch.save(out, os.path.join(os.environ["ZEB_TEST_OUT"], "decoder.pt"))
    finally:
        dist.destroy_process_group()


DECODER_RUNS = [("float", "float", False), ("r4", "int8", True)]


def decoder_prompt(parts):
    return parts.tokenizer.encode("the cat in the hat, 2024")


def test_decoder_split_over_two_processes_matches_one(tmp_path):
    """A tiny Qwen2-style model (attention biases, untied head), float and R = 4, split by rows and by
    layers over two processes: the same greedy tokens and logits as one process (by layers, the bits of one
    process with the same threads and the same step, Python or native)."""
    sys.path.insert(0, HERE)
    import tiny_models as tm
    from zeb_trellis.models.generate import Runner
    from zeb_trellis.models.sources import load_model, save_model
    from zeb_trellis.quant import quantize_many

    models = tmp_path / "models"
    tm.write_hf_folder(models / "float", "qwen2", tie=False)
    parts = load_model(models / "float")
    dec = parts.decoder()
    qs = quantize_many([(n, m.weight) for n, m in dec.linear_layers()], 4, progress=False)
    for n, m in dec.linear_layers():
        layer, _ = qs[n]
        layer.bias = None if m.bias is None else m.bias.detach().clone()
        dec.set_linear(n, layer)
    save_model(models / "r4", dec, parts.tokenizer)

    ranks = launch([sys.executable, os.path.abspath(__file__)], 300, ZEB_TEST_OUT=str(tmp_path),
                   ZEB_TEST_MODELS=str(models), ZEB_TEST_JOB="decoder")
    for r, (code, out, err) in enumerate(ranks):
        assert code == 0, f"rank {r} failed:\n{out}\n{err}"
    split = torch.load(tmp_path / "decoder.pt")
    for name, head, _ in DECODER_RUNS:
        one = load_model(models / name)
        gen = Runner(one.decoder(head=head), compile=False).generate(decoder_prompt(one), 10, stop_ids=[],
                                                                     keep_logits=True)
        want = torch.stack(gen.logits)
        ids, logits, (whole, comm) = split[name, "rows"]
        assert ids == gen.ids, name
        assert float((logits - want).abs().max()) <= 1e-4 * float(want.abs().max()), name
        # k and v have 32 rows: too few for two quantised shards of 32, split only in the float model
        assert whole == ([] if name == "float" else [f"layers.{i}.{p}" for i in range(2) for p in ("k_proj", "v_proj")])
        assert comm["all_gathers"] == 2 * (7 if name == "float" else 5) + 1, comm
        ids, logits, held = split[name, "layers"]
        assert ids == gen.ids and torch.equal(logits, split[name, "one"][1]), name
        assert float((logits - want).abs().max()) <= 1e-4 * float(want.abs().max()), name
        if name == "r4":   # each stage's native step from the hidden state the stage before broadcast
            ids, logits, _ = split[name, "layers native"]
            assert ids == gen.ids and torch.equal(logits, split[name, "one native"][1])
        assert held == [([0], 7), ([1], 7)]


@pytest.mark.parametrize("split", ["layers", "rows"])
def test_cli_under_torchrun(tmp_path, split):
    """zeb-trellis generate and chat started by torchrun on two processes print what one process prints,
    once; chat reads its messages in the first process."""
    sys.path.insert(0, HERE)
    import tiny_models as tm

    model = tm.write_hf_folder(tmp_path / "tiny", "llama", tie=True)
    env = dict(os.environ, ZEB_TRELLIS_CACHE=str(tmp_path / "cache"), GLOO_SOCKET_IFNAME="lo")
    for command, stdin in ((["generate", str(model), "the cat"], None), (["chat", str(model)], "hi\nthe dog\n")):
        cmd = ["-m", "zeb_trellis.cli", *command, "--max-tokens", "8", "--no-compile", "--split", split]
        if command[0] == "chat":
            cmd.append("--generic-chat")
        one = subprocess.run([sys.executable, *cmd], capture_output=True, text=True, timeout=TIMEOUT, env=env,
                             input=stdin)
        two = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", "2",
                              "--master-port", str(free_port()), *cmd],
                             capture_output=True, text=True, timeout=TIMEOUT, env=env, input=stdin)
        assert one.returncode == 0 and two.returncode == 0, one.stderr + two.stderr
        assert two.stdout == one.stdout and one.stdout.strip()
        replies = 1 if stdin is None else 2
        assert f"split over 2 processes by {split}" in two.stderr
        assert two.stderr.count("8 tokens (length)") == replies == one.stderr.count("8 tokens (length)")


@pytest.mark.parametrize("n, shares, sizes", [
    (30, [1, 1], [15, 15]), (30, [3, 1], [22, 8]), (5, [1, 1, 1], [2, 2, 1]), (2, [1, 1000], [1, 1]),
    (7, [2.5e9, 1.5e9], [4, 3]), (3, [1, 1, 1], [1, 1, 1]),
])
def test_stage_sizes_follow_the_shares(n, shares, sizes):
    from zeb_trellis.models.layer_split import parse_stages, stage_sizes

    assert stage_sizes(n, shares) == sizes
    assert parse_stages(",".join(map(str, sizes)), n, len(sizes)) == sizes


@pytest.mark.parametrize("call, message", [
    (lambda p: p.stage_sizes(2, [1, 1, 1]), "cannot split 2 layers over 3 processes"),
    (lambda p: p.stage_sizes(4, [1, 0]), "positive share"),
    (lambda p: p.parse_stages("3,x", 4, 2), "not a comma-separated list"),
    (lambda p: p.parse_stages("3,2", 4, 2), "summing to 4"),
    (lambda p: p.parse_stages("4,0", 4, 2), "at least 1"),
    (lambda p: p.parse_stages("4", 4, 2), "must give 2 counts"),
])
def test_stage_sizes_that_cannot_be_are_refused(call, message):
    from zeb_trellis.models import layer_split

    with pytest.raises(ValueError, match=message):
        call(layer_split)


@pytest.mark.parametrize("fmt", ["hf", "gguf", "saved"])
def test_a_stage_reads_only_its_layers(tmp_path, fmt):
    """Read for one stage, a model holds that stage's layers (the very tensors of the whole model's), the
    embedding, final norm and head, and no other layer's tensor; a stage outside the model is refused."""
    sys.path.insert(0, HERE)
    import tiny_models as tm
    from zeb_trellis.models.decoder_adapter import decoder_adapter
    from zeb_trellis.models.decoder import Block, Elsewhere, layer_of
    from zeb_trellis.models.sources import load_model, save_model
    from zeb_trellis.pipeline.run import Settings, quantize

    path = tm.write_gguf(tmp_path / "m.gguf") if fmt == "gguf" else tm.write_hf_folder(tmp_path / "hf")
    if fmt == "saved":
        dec = load_model(path).decoder()
        quantize(decoder_adapter(dec), None, Settings(bits=2), progress=False)
        save_model(tmp_path / "saved", dec, load_model(path).tokenizer)
        path = tmp_path / "saved"
    whole = load_model(path)
    n = whole.cfg.n_layers
    part = load_model(path, lambda layers: range(1, layers))
    assert part.held == range(1, n)
    assert {layer_of(k) for k in part.weights} == {None, *range(1, n)}
    for table, full in ((part.weights, whole.weights), (part.modules, whole.modules)):
        assert sorted(table) == sorted(k for k in full if layer_of(k) != 0)
    assert bool(part.modules) == (fmt == "saved")
    for k, t in part.weights.items():
        assert torch.equal(t, whole.weights[k]), k
    for k, m in part.modules.items():
        assert torch.equal(m.trellis_packed, whole.modules[k].trellis_packed), k
    layers = part.decoder().layers
    assert isinstance(layers[0], Elsewhere) and all(isinstance(b, Block) for b in layers[1:])
    with pytest.raises(ValueError, match="not a run of the config's"):
        load_model(path, lambda layers: range(1, layers + 1))


def launch(cmd, timeout, **extra):
    """Runs `cmd` once per rank over loopback; returns the completed processes (killed at the timeout)."""
    env = dict(os.environ, MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()), WORLD_SIZE=str(WORLD), **extra)
    env.setdefault("GLOO_SOCKET_IFNAME", "lo")
    procs = [subprocess.Popen(cmd, env=dict(env, RANK=str(r)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for r in range(WORLD)]
    deadline, outs = time.monotonic() + timeout, []
    try:
        for p in procs:
            outs.append(p.communicate(timeout=max(1.0, deadline - time.monotonic())))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    return [(p.returncode, out, err) for p, (out, err) in zip(procs, outs)]


def test_shards_on_two_processes_match_one_process(tmp_path):
    ranks = launch([sys.executable, os.path.abspath(__file__)], TIMEOUT, ZEB_TEST_OUT=str(tmp_path))
    for r, (code, out, err) in enumerate(ranks):
        assert code == 0, f"rank {r} failed:\n{out}\n{err}"
    lin_local, lin_deferred, moe, x, ids, wts = build()
    h = lin_local(x)
    want = (h, lin_deferred(x), moe(h, ids, wts))
    saved = [torch.load(tmp_path / f"rank{r}.pt") for r in range(WORLD)]
    assert [s["experts"] for s in saved] == [(0, E // 2), (E // 2, E // 2)]
    for s in saved:
        for got, ref in zip(s["results"], want):
            torch.testing.assert_close(got, ref, rtol=1e-6, atol=1e-6)
    print(f"two-process step: {[round(s['ms'], 2) for s in saved]} ms per rank")


def test_example_runs_over_loopback():
    proc = subprocess.run([sys.executable, EXAMPLE, "--nproc", "2", "--hidden", "256", "--inter", "128", "--experts",
                           "4", "--tokens", "3", "--repeat", "1", "--timeout", "100"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0 and "  match" in proc.stdout, proc.stdout + proc.stderr


if __name__ == "__main__":
    decoder_worker() if os.environ.get("ZEB_TEST_JOB") == "decoder" else worker()
