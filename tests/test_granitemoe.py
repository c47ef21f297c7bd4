"""GraniteMoE: a mixture of experts in every layer (a router's top-k, softmax over the chosen logits) and four
multipliers (embeddings, attention, residual branches, logits), read from a folder transformers saved and from a
GGUF file and compared with transformers' own model; its checks; the real model's greedy tokens where the
Hugging Face cache has it.
"""

import json
import os
import re

import numpy as np
import pytest
import torch

from safetensors.torch import load_file, save_file

import tiny_models as tm
from conftest import SANITIZED, tier_params
from zeb_trellis import cli
from zeb_trellis.bench_scale import parameters
from zeb_trellis.models.decoder import DecoderConfig
from zeb_trellis.models.decoder_adapter import decoder_adapter
from zeb_trellis.models.hf_folder import config_from_hf
from zeb_trellis.models.native_step import NativeStep, unsupported
from zeb_trellis.models.sources import load_model, read_saved, save_model
from zeb_trellis.models.store import load
from zeb_trellis.modules import TrellisMoE, TrellisMoEGroups
from zeb_trellis.pipeline import blockwise
from zeb_trellis.pipeline.moments import input_second_moments, prior_rows, shrink_to_pool
from zeb_trellis.pipeline.run import Settings, quantize, report_lines
from zeb_trellis.quant import quantize_linear

transformers = pytest.importorskip("transformers")

IDS = torch.tensor([[5, 70, 200, 6, 6, 2, 90, 31, 44, 12, 250, 7, 8, 100, 3, 60]])
MULTIPLIERS = {"embedding_multiplier": 3.0, "attention_multiplier": 0.25, "residual_multiplier": 0.5,
               "logits_scaling": 2.5}
REAL = "ibm-granite/granite-3.1-1b-a400m-instruct"


def granite_config(experts=4, used=2, layers=2):
    return transformers.GraniteMoeConfig(
        vocab_size=len(tm.vocabulary()), hidden_size=64, intermediate_size=64, num_hidden_layers=layers,
        num_attention_heads=4, num_key_value_heads=2, num_local_experts=experts, num_experts_per_tok=used,
        max_position_embeddings=128, rope_theta=5e5, tie_word_embeddings=True, bos_token_id=0, eos_token_id=2,
        pad_token_id=None, initializer_range=0.1, **MULTIPLIERS)


def granite_folder(path, seed=0, **shape):
    """A tiny GraniteMoE of transformers' own classes, random weights, saved with the tiny tokenizer."""
    torch.manual_seed(seed)
    model = transformers.GraniteMoeForCausalLM(granite_config(**shape)).eval()
    with torch.no_grad():   # norms away from 1, so that a weight read in the wrong place shows
        for name, p in model.named_parameters():
            if name.endswith("norm.weight"):
                p.add_(0.1 * torch.randn_like(p))
    model.save_pretrained(path)
    (path / "tokenizer.json").write_text(tm.tokenizer_json())
    (path / "tokenizer_config.json").write_text(json.dumps(
        {"bos_token": "<|endoftext|>", "eos_token": "<|im_end|>", "chat_template": tm.CHAT_TEMPLATE}))
    return path, model


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return granite_folder(tmp_path_factory.mktemp("granite") / "granitemoe")


def hf_logits(model, ids):
    with torch.no_grad():
        return model(ids).logits[0].float()


def test_folder_matches_transformers(tiny):
    folder, model = tiny
    parts = load_model(folder)
    cfg = parts.cfg
    assert (cfg.arch, cfg.n_experts, cfg.n_experts_used) == ("granitemoe", 4, 2)
    assert (cfg.embedding_scale, cfg.attention_scale, cfg.residual_scale, cfg.logit_scale) == \
        tuple(MULTIPLIERS.values())
    dec = parts.decoder().eval()
    want = hf_logits(model, IDS)
    torch.testing.assert_close(dec.logits(IDS[0]), want, atol=1e-4, rtol=1e-4)
    # step by step through the cache, the Python step (the native one takes quantised experts only)
    dec.setup_cache(IDS.shape[1])
    assert "experts are not quantised" in unsupported(dec)
    with torch.no_grad():
        steps = torch.cat([dec(IDS[:, t:t + 1], torch.tensor([t]))[0] for t in range(IDS.shape[1])])
    torch.testing.assert_close(steps, want, atol=1e-4, rtol=1e-4)


def test_rows_and_compiled_step(tiny):
    """forward_rows (each row as if alone) and the compiled one-token step (experts taken by index) give
    transformers' logits too."""
    folder, model = tiny
    dec = load_model(folder).decoder().eval()
    want = hf_logits(model, IDS)
    dec.setup_cache(IDS.shape[1], batch=2)
    with torch.no_grad():
        rows = dec.forward_rows(torch.cat([IDS[:, :8], IDS[:, :8]]), torch.arange(8).repeat(2, 1), [0, 1])
    torch.testing.assert_close(rows[0], want[:8], atol=1e-4, rtol=1e-4)
    torch.testing.assert_close(rows[1], want[:8], atol=1e-4, rtol=1e-4)
    dec.setup_cache(IDS.shape[1])
    step = torch.compile(lambda t, p: dec(t, p), fullgraph=True, dynamic=False)
    with torch.no_grad():
        got = torch.cat([step(IDS[:, t:t + 1], torch.tensor([t]))[0] for t in range(IDS.shape[1])])
    torch.testing.assert_close(got, want, atol=1e-4, rtol=1e-4)


def write_granite_gguf(path, folder, header=None):
    """The tiny GraniteMoE of ``folder`` as a GGUF file, as llama.cpp's converter writes one: a llama file (queries
    and keys in its rotary layout) with the router, the experts' gate, up and down stacked, and the multipliers;
    ``header``: GGUF keys (after "granitemoe.") written in place of the folder's."""

    cfg = json.loads((folder / "config.json").read_text())
    cfg["rope_theta"] = cfg["rope_parameters"]["rope_theta"]
    out = tm.gguf_writer(path, "granitemoe", cfg)
    keys = {"expert_count": cfg["num_local_experts"], "expert_used_count": cfg["num_experts_per_tok"],
            "embedding_scale": cfg["embedding_multiplier"], "attention.scale": cfg["attention_multiplier"],
            "residual_scale": cfg["residual_multiplier"], "logit_scale": cfg["logits_scaling"], **(header or {})}
    for key, value in keys.items():
        (out.add_uint32 if isinstance(value, int) else out.add_float32)(f"granitemoe.{key}", value)
    names = {"input_layernorm.weight": "attn_norm", "post_attention_layernorm.weight": "ffn_norm",
             "self_attn.q_proj.weight": "attn_q", "self_attn.k_proj.weight": "attn_k",
             "self_attn.v_proj.weight": "attn_v", "self_attn.o_proj.weight": "attn_output",
             "block_sparse_moe.router.layer.weight": "ffn_gate_inp", "block_sparse_moe.output_linear.weight":
             "ffn_down_exps"}
    tensors = {}
    for name, t in load_file(str(folder / "model.safetensors")).items():
        t = t.float()
        if name == "model.embed_tokens.weight":
            tensors["token_embd.weight"] = t.numpy()
        elif name == "model.norm.weight":
            tensors["output_norm.weight"] = t.numpy()
        else:
            i, inner = name.split(".")[2], ".".join(name.split(".")[3:])
            if inner == "block_sparse_moe.input_linear.weight":
                gate, up = t.chunk(2, dim=1)
                tensors[f"blk.{i}.ffn_gate_exps.weight"] = gate.contiguous().numpy()
                tensors[f"blk.{i}.ffn_up_exps.weight"] = up.contiguous().numpy()
                continue
            if inner in ("self_attn.q_proj.weight", "self_attn.k_proj.weight"):
                t = tm.hf_to_gguf_rope(t, cfg["num_attention_heads" if "q_proj" in inner else "num_key_value_heads"])
            tensors[f"blk.{i}.{names[inner]}.weight"] = t.contiguous().numpy()
    tm.write_gguf_file(out, tensors)
    return path


def test_gguf_matches_folder(tiny, tmp_path):
    folder, model = tiny
    path = write_granite_gguf(tmp_path / "granite.gguf", folder)
    from_gguf = load_model(path)
    assert (from_gguf.cfg.n_experts, from_gguf.cfg.n_experts_used, from_gguf.cfg.attention_scale) == (4, 2, 0.25)
    want = load_model(folder).decoder().eval().logits(IDS[0])
    torch.testing.assert_close(from_gguf.decoder().eval().logits(IDS[0]), want, atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(want, hf_logits(model, IDS), atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("header,message", [
    ({"expert_used_count": 9}, "must be 1..4"), ({"logit_scale": 0.0}, "logit_scale must be a finite number > 0"),
    ({"attention.scale": float("nan")}, "attention_scale must be a finite number > 0")])
def test_bad_gguf_refused_naming_the_file(tiny, tmp_path, header, message):
    path = write_granite_gguf(tmp_path / "bad.gguf", tiny[0], header)
    with pytest.raises(ValueError, match="bad.gguf") as e:
        load_model(path)
    assert message in str(e.value)


def test_gguf_with_shared_experts_refused(tiny, tmp_path, monkeypatch):
    """GraniteMoE-Shared's files (llama.cpp writes them as granitemoe too) hold an expert every token takes;
    without it the model would compute something else, so they are refused."""
    real = tm.write_gguf_file

    def with_shared(out, tensors):
        real(out, {**tensors, "blk.0.ffn_up_shexp.weight": np.zeros((64, 64), dtype=np.float32)})
    monkeypatch.setattr(tm, "write_gguf_file", with_shared)
    path = write_granite_gguf(tmp_path / "shared.gguf", tiny[0])
    with pytest.raises(ValueError, match=r"shared.gguf: shared experts \(blk.0.ffn_up_shexp.weight\)"):
        load_model(path)


BAD_CONFIGS = [
    ({"num_local_experts": 0}, "experts used per token without experts"),
    ({"num_local_experts": -2}, "number of experts must be >= 0"),
    ({"num_experts_per_tok": 0}, "must be 1..4"),
    ({"num_experts_per_tok": 5}, "must be 1..4"),
    ({"num_local_experts": 2.5}, "'num_local_experts' = 2.5 is not an integer"),
    ({"embedding_multiplier": 0.0}, "embedding_scale must be a finite number > 0"),
    ({"attention_multiplier": -1.0}, "attention_scale must be a finite number > 0"),
    ({"residual_multiplier": float("nan")}, "residual_scale must be a finite number > 0"),
    ({"logits_scaling": float("inf")}, "logit_scale must be a finite number > 0"),
    ({"hidden_act": "gelu"}, "SiLU-gated only"),
]


@pytest.mark.parametrize("change,message", BAD_CONFIGS, ids=[m for _, m in BAD_CONFIGS])
def test_bad_config_refused_naming_the_file(tiny, tmp_path, change, message):
    folder, _ = tiny
    bad = tmp_path / "bad"
    bad.mkdir()
    for f in folder.iterdir():
        (bad / f.name).symlink_to(f)
    raw = json.loads((folder / "config.json").read_text())
    (bad / "config.json").unlink()
    (bad / "config.json").write_text(json.dumps({**raw, **change}))
    with pytest.raises(ValueError, match="config.json") as e:
        load_model(bad)
    assert message in str(e.value)


def test_bad_router_shape_refused(tiny, tmp_path):

    folder, _ = tiny
    bad = tmp_path / "bad"
    bad.mkdir()
    for f in folder.iterdir():
        if f.name != "model.safetensors":
            (bad / f.name).symlink_to(f)
    w = load_file(str(folder / "model.safetensors"))
    name = "model.layers.1.block_sparse_moe.router.layer.weight"
    w[name] = w[name][:3].contiguous()
    save_file(w, str(bad / "model.safetensors"))
    with pytest.raises(ValueError, match=r"bad: tensor 'layers.1.router' has shape \(3, 64\), expected \(4, 64\)"):
        load_model(bad)


def test_llama_config_unchanged():
    """A Llama config keeps its defaults: no experts and no multiplier."""
    cfg = config_from_hf(tm.config())
    assert (cfg.n_experts, cfg.n_experts_used, cfg.scaled) == (0, 0, False)
    with pytest.raises(ValueError, match="3 experts used per token without experts"):
        DecoderConfig(vocab_size=8, dim=64, n_layers=1, n_heads=4, n_kv_heads=2, ffn_dim=64, n_experts_used=3)


def real_folder():
    try:
        from huggingface_hub import snapshot_download   # deferred: only this test reads the hub's cache

        return snapshot_download(REAL, local_files_only=True)
    except Exception:  # not in the cache (or no huggingface_hub): the test says so and skips
        return None


@pytest.mark.skipif(real_folder() is None, reason=f"{REAL} is not in the Hugging Face cache")
@pytest.mark.skipif(SANITIZED, reason="under the sanitizers the real model's 1.3 B parameters take many minutes in "
                    "each of two frameworks; the tiny models run the same code")
def test_real_model_greedy_tokens_match_transformers():
    folder = real_folder()
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    tok = transformers.AutoTokenizer.from_pretrained(folder)
    model = transformers.AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32).eval()
    dec = load_model(folder, mapped=True).decoder().eval()
    for prompt in ("The capital of France is", "def fibonacci(n):"):
        ids = tok(prompt, return_tensors="pt").input_ids
        with torch.no_grad():
            want = model.generate(ids, max_new_tokens=16, do_sample=False)[0, ids.shape[1]:].tolist()
        n = ids.shape[1]
        dec.setup_cache(n + 16)
        got = []
        with torch.no_grad():
            logits = dec(ids, torch.arange(n), last_only=True)[0, -1]
            for t in range(16):
                got.append(int(logits.argmax()))
                logits = dec(torch.tensor([[got[-1]]]), torch.tensor([n + t]))[0, -1]
        assert want and got[:len(want)] == want, (prompt, tok.decode(got), tok.decode(want))


@pytest.mark.parametrize("moe", [True, False])
def test_the_scale_benchmark_counts_the_parameters(moe, tmp_path):
    """bits a weight in the scale benchmark divide by the parameters of config.json: every expert and router
    of a GraniteMoE counted, as transformers' own model holds them (and a Llama's as before)."""
    if moe:
        config = granite_config(experts=6, used=2, layers=3)
        model = transformers.GraniteMoeForCausalLM(config)
    else:
        config = transformers.LlamaConfig(vocab_size=96, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                          num_attention_heads=4, num_key_value_heads=2, tie_word_embeddings=False)
        model = transformers.LlamaForCausalLM(config)
    config.save_pretrained(tmp_path)
    held = json.loads((tmp_path / "config.json").read_text())
    assert parameters(held) == sum(p.numel() for p in model.parameters())


# --- quantising the experts ---------------------------------------------------------------------------------

CALIB = torch.randint(3, len(tm.vocabulary()), (640,), generator=torch.Generator().manual_seed(1)).tolist()
WINDOW = 128


def transformers_routing(model, layer, ids):
    """Independently of the package: the normed inputs of ``layer``'s experts (every calibration token, the
    windows run from position 0 as the pipeline runs them) and each token's chosen experts, from transformers'
    own model and the router's weight."""
    xs = []
    moe = model.model.layers[layer].block_sparse_moe
    handle = moe.register_forward_pre_hook(lambda _m, args: xs.append(args[0].reshape(-1, args[0].shape[-1])))
    try:
        with torch.no_grad():
            for s in range(0, len(ids), WINDOW):
                model(torch.tensor([ids[s:s + WINDOW]]))
    finally:
        handle.remove()
    x = torch.cat(xs).double()
    chosen = (x @ moe.router.weight.double().t()).topk(model.config.num_experts_per_tok, dim=-1).indices
    return x, chosen, moe.experts


def test_routed_statistics(tiny):

    folder, model = tiny
    adapter = decoder_adapter(load_model(folder).decoder().eval())
    rows = {}
    stats = input_second_moments(adapter, CALIB, WINDOW, rows=rows)
    shrunk = shrink_to_pool(stats, rows, adapter.tied_inputs)
    assert len(adapter.tied_inputs) == 4 and all(len(g) == 4 for g in adapter.tied_inputs)
    for layer in (0, 1):
        x, chosen, experts = transformers_routing(model, layer, CALIB)
        own = {}
        for e in range(4):
            mine = (chosen == e).any(-1)
            xe = x[mine]
            gate, up = (xe @ experts.gate_up_proj[e].double().t()).chunk(2, dim=-1)
            a = torch.nn.functional.silu(gate) * up
            for kind, inp in (("w13", xe), ("w2", a)):
                name = f"layers.{layer}.experts.{e}.{kind}"
                own[name] = inp.t() @ inp / inp.shape[0]
                assert rows[name] == int(mine.sum()), name
                torch.testing.assert_close(stats[name], own[name], rtol=1e-4, atol=1e-6, msg=name)
        # the gate/up pool is every token's moment (each counted once per expert it goes to)
        torch.testing.assert_close(sum(own[f"layers.{layer}.experts.{e}.w13"] * rows[f"layers.{layer}.experts.{e}.w13"]
                                       for e in range(4)) / (2 * x.shape[0]), x.t() @ x / x.shape[0],
                                   rtol=1e-4, atol=1e-6)
        for kind in ("w13", "w2"):
            names = [f"layers.{layer}.experts.{e}.{kind}" for e in range(4)]
            pooled = sum(own[n] * rows[n] for n in names) / sum(rows[n] for n in names)
            n0 = prior_rows(pooled.shape[0])
            for n in names:
                torch.testing.assert_close(shrunk[n], (own[n] * rows[n] + pooled * n0) / (rows[n] + n0),
                                           rtol=1e-4, atol=1e-6, msg=n)


def test_shrink_without_rows():
    """An expert no token reached takes its layer's pooled moment; the other layers' moments are untouched."""

    a, b, other = torch.eye(4).double(), 3 * torch.eye(4).double(), torch.ones(4, 4).double()
    out = shrink_to_pool({"e0": a, "e1": b, "q": other}, {"e0": 1, "e1": 3, "q": 9}, [["e0", "e1", "e2"]])
    pooled = (a + 3 * b) / 4
    torch.testing.assert_close(out["e2"], pooled)
    torch.testing.assert_close(out["e0"], (a + pooled) / 2)   # 1 row of its own, prior_rows(4) = 1
    assert out["q"] is other


def test_blocks_quantised_in_sequence_measure_the_blocks_before_them_quantised(tiny):
    """Without fitting, block i's moments come from the windows run through blocks 0..i-1 already quantised:
    block 0's are the unquantised model's (its experts' shrunk towards their pools), block 1's attention
    inputs those of the model as it ends up."""
    dec = load_model(tiny[0]).decoder().eval()
    rows = {}
    unquantised = input_second_moments(decoder_adapter(dec), CALIB, WINDOW, rows=rows)
    adapter = decoder_adapter(dec)
    names = {m.weight.data_ptr(): n for n, m in adapter.layers()}
    given = {}

    def recording(weight, bits, residual_bits=None, *, hessian=None, **options):
        given[names[weight.data_ptr()]] = hessian.clone()
        return quantize_linear(weight, bits, residual_bits, hessian=hessian, **options)

    result = quantize(adapter, CALIB, Settings(bits=4, mode="ldlq", window=WINDOW, weigh_outputs=False),
                      progress=False, quantizer=recording)
    assert sorted(given) == sorted(names.values()) and not result.plain
    # the tokens routed to block 0's experts are the unquantised model's; each token goes to 2 experts
    assert all(result.routed[n] == rows[n] for n in result.routed if n.startswith("layers.0."))
    assert sum(result.routed[f"layers.1.experts.{e}.w2"] for e in range(4)) == 2 * len(CALIB)
    quantised = input_second_moments(decoder_adapter(dec), CALIB, WINDOW)
    first = shrink_to_pool({n: h for n, h in unquantised.items() if n.startswith("layers.0.")}, rows,
                           adapter.tied_inputs[:2])

    def close(a, b):
        return float((a - b).norm() / b.norm()) < 1e-5

    for name, moment in given.items():
        if name.startswith("layers.0."):
            assert close(moment, first[name]), name
    for p in ("q_proj", "k_proj", "v_proj"):
        name = f"layers.1.{p}"
        assert close(given[name], quantised[name]) and not close(given[name], unquantised[name]), name


@pytest.fixture(scope="module")
def quantized(tiny):
    """The tiny GraniteMoE quantised at R = 4 (ldlq on a short calibration), its experts packed."""
    folder, _ = tiny
    parts = load_model(folder)
    dec = parts.decoder().eval()
    result = tm.quantize_decoder(dec, 4, ids=CALIB, mode="ldlq", window=WINDOW, progress=False,
                                 sensitivity_tokens=256)
    dec.pack_experts()
    return parts, dec, result


def test_quantized_experts_close_and_reloaded(quantized, tmp_path):

    parts, dec, result = quantized
    assert all(isinstance(b.moe.experts, TrellisMoE) and isinstance(b.moe.router, torch.nn.Linear)
               for b in dec.layers)
    assert dec.layers[0].moe.router.weight.dtype == torch.float32
    assert len(result.bits) == 2 * (4 + 8) and set(result.bits.values()) == {4}
    assert sorted(result.routed) == sorted(n for n in result.bits if ".experts." in n)
    assert sum(result.routed[f"layers.0.experts.{e}.w13"] for e in range(4)) == 2 * len(CALIB)
    (line,) = [line for line in report_lines(result) if "fewest calibration tokens" in line]
    counts = sorted((result.routed[f"layers.{i}.experts.{e}.w13"], f"layers.{i}.experts.{e}")
                    for i in (0, 1) for e in range(4))
    assert line.endswith(", ".join(f"{n} {c}" for c, n in counts[:5])), line
    ref = parts.decoder().eval()
    assert tm.mean_kl(ref, dec, CALIB[:256]) < 1.5e-3   # R = 4 gives about 4e-4 here, R = 2 3e-3
    with torch.no_grad():
        want = dec.logits(torch.tensor(CALIB[:64]))
    folder = save_model(tmp_path / "q", dec, parts.tokenizer)
    qc = json.loads((folder / "config.json").read_text())["quantization_config"]
    assert qc["layers"]["model.layers.1.block_sparse_moe.experts"] == {"bits": 4, "residual_bits": None, "w2_bits": 4}
    for again in (read_saved(folder), load(str(folder), progress=lambda _: None)):
        assert isinstance(again.modules["layers.1.experts"], TrellisMoE)
        with torch.no_grad():
            assert torch.equal(again.decoder().eval().logits(torch.tensor(CALIB[:64])), want)


def test_fitting_blocks_of_experts(tiny, threads, monkeypatch):
    """Block fitting on a mixture of experts: every expert of a kind quantised with one seed from the moment of
    its own routed rows, one input gain per kind fitted (so the experts pack into the fused block), the router
    fitted and left dense; the last block's outputs on other text closer to the reference's than those of the
    same quantisation without fitting; the source's weights untouched."""
    threads(2)
    monkeypatch.setattr(blockwise, "TRAIN_WINDOWS", 16)
    gen = torch.Generator().manual_seed(5)
    calib = torch.randint(3, len(tm.vocabulary()), (4096,), generator=gen).tolist()
    other = torch.randint(3, len(tm.vocabulary()), (1024,), generator=gen).tolist()
    parts = load_model(tiny[0])
    reference = tm.final_states(parts.decoder().eval(), other)
    router = parts.decoder().layers[1].moe.router.weight.clone()
    seeds = {}

    def recording(weight, bits, residual_bits=None, *, seed=0, hessian=None, **options):
        seeds[len(seeds)] = (seed, hessian is not None)
        return quantize_linear(weight, bits, residual_bits, seed=seed, hessian=hessian, **options)

    error = {}
    for fit in (False, True):
        dec = parts.decoder().eval()
        seeds.clear()
        result = quantize(decoder_adapter(dec), calib, Settings(bits=2, mode="ldlq", window=WINDOW, fit_blocks=fit,
                                                                fit_passes=8, weigh_outputs=False),
                          progress=False, quantizer=recording)
        error[fit] = float((tm.final_states(dec, other) - reference).pow(2).mean() / reference.pow(2).mean())
    assert error[True] < 0.9 * error[False], error
    assert result.plain == [] and all(has for _, has in seeds.values())
    # per layer: q, k, v, o, then the four experts' w13 and the four w2, each kind on one seed
    per_layer = [s for s, _ in seeds.values()]
    for i in (0, 1):
        mine = per_layer[12 * i:12 * (i + 1)]
        assert len(set(mine[:4])) == 4 and len(set(mine[4:8])) == 1 and len(set(mine[8:])) == 1, mine
    for i in (0, 1):
        for kind in ("w13", "w2"):
            assert sum(result.routed[f"layers.{i}.experts.{e}.{kind}"] for e in range(4)) == 2 * len(calib)
    assert not torch.equal(dec.layers[1].moe.router.weight, router)
    assert torch.equal(parts.decoder().layers[1].moe.router.weight, router)
    assert torch.equal(tm.final_states(parts.decoder().eval(), other), reference)
    with torch.no_grad():
        want = dec.logits(torch.tensor(other[:64]))
        dec.pack_experts()
        assert all(isinstance(b.moe.experts, TrellisMoE) for b in dec.layers)
        torch.testing.assert_close(dec.logits(torch.tensor(other[:64])), want, rtol=1e-4, atol=1e-4)


def test_an_expert_s_sensitivity_predicts_the_kl_rise_of_white_weight_noise(tiny):
    """Noise of relative power e on one expert's projection raises the KL by about e * its sensitivity: the
    share of tokens routed to the expert counts once (counted twice, the prediction fell short by that share,
    about half here)."""
    from sensitivity import sensitivity

    parts = load_model(tiny[0])
    ref = parts.decoder().eval()
    sens = sensitivity(decoder_adapter(ref), CALIB, window=WINDOW)
    g = torch.Generator().manual_seed(0)
    e, ratios = 0.05, []
    for name in (n for n, _ in ref.linear_layers() if ".experts." in n):
        rises = []
        for _ in range(3):
            noisy = parts.decoder().eval()
            lin = dict(noisy.linear_layers())[name]
            w = lin.weight.detach()
            lin.weight = torch.nn.Parameter(w + torch.randn(w.shape, generator=g) * (e * w.pow(2).mean()).sqrt(),
                                            requires_grad=False)
            rises.append(tm.mean_kl(ref, noisy, CALIB))
        ratios.append(float(np.mean(rises)) / (e * sens[name]))
    # measured: 0.91 .. 1.86, median 1.2 (counted twice: 1.7 .. 4.1)
    assert 0.7 < np.median(ratios) < 1.4 and min(ratios) > 1 / 3 and max(ratios) < 3, ratios


def test_a_budget_gives_each_kind_of_expert_one_width(tiny, tmp_path):
    """A bit budget on a mixture of experts: the experts of each layer and kind share one width, the widths
    differ where sensitivity says, and the folder saves and reads back."""
    parts = load_model(tiny[0])
    dec = parts.decoder().eval()
    result = tm.quantize_decoder(dec, 3.5, ids=CALIB, mode="ldlq", window=WINDOW, progress=False,
                                 sensitivity_tokens=256)
    for i in (0, 1):
        for kind in ("w13", "w2"):
            assert len({result.bits[f"layers.{i}.experts.{e}.{kind}"] for e in range(4)}) == 1
    assert len(set(result.bits.values())) > 1 and result.bits_per_weight <= 3.5
    dec.pack_experts()
    with torch.no_grad():
        want = dec.logits(torch.tensor(CALIB[:64]))
    again = read_saved(save_model(tmp_path / "q", dec, parts.tokenizer)).decoder().eval()
    with torch.no_grad():
        assert torch.equal(again.logits(torch.tensor(CALIB[:64])), want)


def test_experts_at_their_own_widths(tiny, tmp_path):
    """Experts of one layer and kind at different widths (bits_per_layer): they pack into one fused block a
    width pair, which gives the experts' own logits; the folder reads back bit for bit, in transformers too,
    and the native step runs it."""
    parts = load_model(tiny[0])
    dec = parts.decoder().eval()
    widths = {"layers.0.experts.1.w13": 3, "layers.0.experts.2.w2": 2, "layers.1.experts.3.*": 2}
    result = tm.quantize_decoder(dec, 4, ids=CALIB, mode="ldlq", window=WINDOW, progress=False,
                                 bits_per_layer=widths)
    assert [result.bits[n] for n in ("layers.0.experts.1.w13", "layers.0.experts.2.w2", "layers.1.experts.3.w2",
                                     "layers.0.experts.1.w2")] == [3, 2, 2, 4]
    ids = torch.tensor(CALIB[:64])
    with torch.no_grad():
        unpacked = dec.logits(ids)
        dec.pack_experts()
        want = dec.logits(ids)
    torch.testing.assert_close(want, unpacked, atol=1e-4, rtol=1e-4)
    assert [sorted((b.bits, b.w2_bits) for b in layer.moe.experts.blocks) for layer in dec.layers] == \
        [[(3, 4), (4, 2), (4, 4)], [(2, 2), (4, 4)]]
    folder = save_model(tmp_path / "q", dec, parts.tokenizer)
    again = read_saved(folder).decoder().eval()
    with torch.no_grad():
        assert torch.equal(again.logits(ids), want)
    model = transformers.AutoModelForCausalLM.from_pretrained(folder).eval()
    assert all(isinstance(layer.block_sparse_moe.experts, TrellisMoEGroups) for layer in model.model.layers)
    torch.testing.assert_close(hf_logits(model, IDS), again.logits(IDS[0]), atol=1e-4, rtol=1e-4)
    torch.testing.assert_close(*native_and_python_steps(dec, IDS[0]), atol=1e-4, rtol=1e-4)   # each expert's widths


def native_and_python_steps(dec, ids):
    """The logits of the decoder's native step and of its Python step, token by token from position 0."""
    dec.setup_cache(32)
    with torch.no_grad():
        python = torch.cat([dec(ids[None, t:t + 1], torch.tensor([t]))[0] for t in range(len(ids))])
    dec.setup_cache(32)
    assert unsupported(dec) is None
    step = NativeStep(dec)
    return torch.cat([step(ids[t:t + 1], t) for t in range(len(ids))]), python


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("head", ["float", "int8"])
def test_native_step_against_the_python_step(quantized, tier, head, threads):
    """The quantised model's native step (routing on its own rows, the experts through the matrix kernels, the
    four multipliers) gives the Python step's logits token by token; several sequences in one call get, row by
    row, the bits each gets alone, on any number of threads; and every tier gives the same bits."""
    _, dec, _ = quantized
    dec.set_head(head)
    ids = IDS[0]
    got, want = native_and_python_steps(dec, ids)
    torch.testing.assert_close(got, want, atol=1e-4, rtol=1e-4)

    results = []
    for n_threads in (1, 3):
        threads(n_threads)
        dec.setup_cache(32, batch=4)
        step = NativeStep(dec)
        seqs = [ids[b:b + 6] for b in range(4)]   # rows that route to different experts
        together = torch.stack([step.rows(torch.stack([s[t] for s in seqs]), torch.full((4,), t),
                                          torch.arange(4)) for t in range(6)])
        dec.setup_cache(32, batch=4)
        step = NativeStep(dec)
        alone = torch.stack([torch.cat([step.rows(s[t:t + 1], torch.tensor([t]), torch.tensor([b]))
                                        for b, s in enumerate(seqs)]) for t in range(6)])
        assert torch.equal(together, alone)
        results.append(together)
    assert torch.equal(results[0], results[1])
    if tier == "scalar":   # the vector tiers sum the products in one order with fused multiply-adds
        return
    key = head
    if key in SEEN:
        assert torch.equal(SEEN[key], results[0]), f"tier {tier} differs from {SEEN_TIER[key]}"
    else:
        SEEN[key], SEEN_TIER[key] = results[0], tier


def test_bad_experts_are_refused_when_given(quantized):
    """The experts' tensors and the multipliers are checked when the step is given them: a wrong shape, dtype,
    count or value is an error, never a step that reads past a buffer."""
    _, dec, _ = quantized
    dec.setup_cache(16)
    cfg, block = dec.cfg, dec.layers[0]
    ex, router = block.moe.experts, block.moe.router.weight
    step = torch.classes.zeb_trellis.DecodeStep(cfg.vocab_size, cfg.dim, cfg.n_heads, cfg.n_kv_heads, cfg.head_dim,
                                                cfg.ffn_dim, cfg.norm_eps, dec.embed, dec.norm.weight, dec.rope_cos,
                                                dec.rope_sin)
    step.add_layer(block.attn_norm.weight, block.ffn_norm.weight, block.cache.k, block.cache.v, True)
    good = dict(router=router, p13=ex.w13_trellis_packed, su13=ex.w13_SU, sv13=ex.w13_SV, s13=ex.w13_Wscale,
                p2=ex.w2_trellis_packed, su2=ex.w2_SU, sv2=ex.w2_SV, s2=ex.w2_Wscale, n13=ex.blocks_n_w13_meta,
                m13=ex.blocks_m_w13_meta, n2=ex.blocks_n_w2_meta, m2=ex.blocks_m_w2_meta, k=block.moe.top_k)
    E = ex.num_experts
    cases = [
        ({"router": router[:, :-1]}, "router has shape"),
        ({"router": torch.zeros(2000, cfg.dim)}, "1 to 1024 experts"),
        ({"k": 0}, "a row goes to 1 to"), ({"k": E + 1}, "a row goes to 1 to"),
        ({"p13": ex.w13_trellis_packed[:-1]}, r"words must be \(4, tiles"),
        ({"p13": ex.w13_trellis_packed[:, :-1]}, "w13 words has shape"),
        ({"p2": ex.w2_trellis_packed.int()}, "w2 words must be a CPU Short tensor"),
        ({"su13": ex.w13_SU[:, :-1]}, "w13 su has shape"),
        ({"sv2": ex.w2_SV.double()}, "w2 sv must be a CPU Float tensor"),
        ({"s13": torch.full((E,), float("inf"))}, "scale is not finite"),
        ({"s2": ex.w2_Wscale[:-1]}, "w2 wscale has shape"),
        ({"m2": torch.tensor([[0, 48, 5, 0]], dtype=torch.int32)}, "blocks_m_meta"),
    ]
    for change, message in cases:
        a = {**good, **change}
        with pytest.raises(RuntimeError, match=message):
            step.set_experts(0, *a.values())
    with pytest.raises(RuntimeError, match="no layer 1"):
        step.set_experts(1, *good.values())
    # the same experts as two blocks (experts 0, 1 and 2, 3), as a layer at several widths gives them
    tensors = list(good.values())[1:-1]
    halves = [[t[rows] if t.dim() > 1 or t.numel() == E else t for t in tensors[:8]] + tensors[8:]
              for rows in (slice(0, 2), slice(2, 4))]

    def groups(ids, blocks=halves):
        return [router, [torch.tensor(i) for i in ids], *map(list, zip(*blocks)), block.moe.top_k]

    step.set_expert_groups(0, *groups([[0, 1], [2, 3]]))
    flipped = [halves[0], [-t if j == 2 else t for j, t in enumerate(halves[1])]]
    for args, message in [(groups([[0, 1], [1, 2]]), "held by no other block"),
                          (groups([[0, 1], [2, 9]]), r"in 0\.\.3"),
                          (groups([[0, 1]], halves[:1]), "must hold all 4 experts"),
                          (groups([[0, 1], [2, 3]], flipped), "share the gate/up input signs"),
                          (groups([[0.0, 1.0], [2.0, 3.0]]), "vector of integers"),
                          (groups([[0, 1], [2, 3]])[:3] + groups([[0, 1], [2, 3]], halves[:1])[3:],
                           "one entry a block")]:
        with pytest.raises(RuntimeError, match=message):
            step.set_expert_groups(0, *args)
    for scales, message in [((0.0, 0.0, 1.0, 1.0), "finite and positive"), ((1.0, -1.0, 1.0, 1.0), "not negative"),
                            ((1.0, 0.0, float("nan"), 1.0), "finite and positive"),
                            ((1.0, 0.0, 1.0, 1e300), "finite and positive")]:
        with pytest.raises(RuntimeError, match=message):
            step.set_scales(*scales)
    with pytest.raises(RuntimeError, match="layer 0 is missing a projection"):
        step.set_experts(0, *good.values())
        step.forward(torch.tensor([1]), 0)   # experts, but no attention projections


SEEN, SEEN_TIER = {}, {}   # the first vector tier's rows, by head, for the tiers after it


@pytest.mark.parametrize("settings,message", [

    ({"mode": "act"}, "mode 'act'"), ({"residual_bits": 2}, "a second stage"),
    ({"finetune_steps": 2}, "fine-tuning")])
def test_what_fused_experts_cannot_hold_is_refused(tiny, settings, message):
    dec = load_model(tiny[0]).decoder().eval()
    with pytest.raises(ValueError, match=message):
        tm.quantize_decoder(dec, settings.pop("bits", 4), ids=CALIB, progress=False, **settings)


# --- the commands -------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def folders(tiny, tmp_path_factory):
    """The tiny GraniteMoE and the folders ``zeb-trellis quantize`` makes of it (ldlq on a short text): R = 4 as
    the defaults do on so little text, R = 4 with its blocks fitted, and a budget of 3.5 bits."""

    d = tmp_path_factory.mktemp("granite-cli")
    calib = d / "calib.txt"
    calib.write_text("the cat sat on the mat, and the dog ate the hat in the rain. " * 20)
    for out, extra in (("q4", ["--bits", "4"]), ("fitted", ["--bits", "4", "--fit-blocks"]), ("budget", ["--bits", "3.5"])):
        assert cli.main(["quantize", str(tiny[0]), "-o", str(d / out), "--calib", str(calib), "--threads", "2",
                         *extra]) == 0
    assert json.loads((d / "fitted" / "config.json").read_text())["quantization_config"]["fit_blocks"] is True
    return {"float": tiny[0], "quantised": d / "q4", "fitted": d / "fitted", "budget": d / "budget", "calib": calib}


@pytest.mark.parametrize("which", ["float", "quantised", "fitted", "budget"])
def test_commands(folders, which, capsys, monkeypatch, tmp_path):

    monkeypatch.setenv("ZEB_TRELLIS_CACHE", str(tmp_path / "cache"))
    model = str(folders[which])

    def run(*argv):
        code = cli.main([str(a) for a in argv])
        out, err = capsys.readouterr()
        assert code == 0, err
        return out, err

    for compiled in ([], ["--no-compile"]):
        out, err = run("generate", model, "the cat", "--max-tokens", 6, "--threads", 2, *compiled)
        assert out.strip() and "tokens/s" in err
    # the widths the loaded model's projections have, a budget's several
    want = {"float": r"vocab \d+, 4 experts \(2 a token\)\n", "budget": r"projections at R = \d(, \d)* and \d\n"}
    assert re.search(want.get(which, r"projections at R = 4\n"), err), err
    lines = iter(["hello", "and again", ""])
    monkeypatch.setattr("builtins.input", lambda prompt="": next(lines))
    assert run("chat", model, "--max-tokens", 3, "--no-compile", "--threads", 2)[1].count(" tokens (") == 2
    out, _ = run("eval", model, "--reference", folders["float"], "--text", folders["calib"], "--tokens", 200,
                 "--threads", 2)
    row = out.strip().splitlines()[-1].split()
    assert row[0] == "calib.txt" and float(row[2]) < (1e-9 if which == "float" else 2e-3)


def test_served(folders):
    openai = pytest.importorskip("openai", reason="the OpenAI client (a test requirement) is not installed")
    from zeb_trellis.serve.server import Options, start   # deferred: the server needs the extra "serve"

    parts = load_model(folders["quantised"])
    running = start(parts.decoder(), parts.tokenizer, parts.cfg.eos_ids,
                    Options(port=0, name="granite", log_level="warning"))
    try:
        c = openai.OpenAI(base_url=running.url + "/v1", api_key="none", max_retries=0, timeout=60)
        r = c.completions.create(model="granite", prompt="the cat", max_tokens=6, temperature=0)
        assert r.usage.completion_tokens == 6 and r.choices[0].finish_reason == "length"
        chat = c.chat.completions.create(model="granite", messages=[{"role": "user", "content": "hi"}],
                                         max_tokens=4, temperature=0)
        assert chat.usage.completion_tokens <= 4 and chat.choices[0].finish_reason in ("length", "stop")
    finally:
        running.stop()


@pytest.mark.parametrize("which", ["quantised", "fitted", "budget"])
def test_transformers_loads_the_quantised_folder(folders, which):
    """transformers' own GraniteMoE with the saved experts as a TrellisMoE (which its MoE block calls as it calls
    its own experts) gives the package's logits, the fitted router's and a budget's too."""

    model = transformers.AutoModelForCausalLM.from_pretrained(folders[which]).eval()
    assert all(isinstance(layer.block_sparse_moe.experts, TrellisMoE) for layer in model.model.layers)
    want = load_model(folders[which]).decoder().eval().logits(IDS[0])
    torch.testing.assert_close(hf_logits(model, IDS), want, atol=1e-4, rtol=1e-4)

