"""The Llama-family decoder, its sources (GGUF, Hugging Face folder, saved folder) and generation.

Tiny random models (tiny_models.py) in both formats are compared with a
float64 decoder written from the definitions (reference_decoder.py).
"""

import json
import struct

import numpy as np
import pytest
import torch

import reference as ref
import reference_decoder as rd
import tiny_models as tm
from zeb_trellis.models.decoder import HEAD_FORMATS, Int8Head, make_head
from zeb_trellis.models import generate as generate_module
from zeb_trellis.models.generate import Runner, sample
from zeb_trellis.models.sources import load_model, read_saved, save_model

MODELS = [("llama", True), ("qwen2", False), ("smollm3", True)]   # (architecture, tied head)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tiny")
    out = {}
    for arch, tie in MODELS:
        out[arch] = (tm.write_hf_folder(d / f"hf-{arch}", arch, tie), tm.write_gguf(d / f"{arch}.gguf", arch, tie))
    return out


def prompt_ids(parts, text="the cat in the hat, 2024"):
    return parts.tokenizer.encode(parts.tokenizer.apply_chat_template([{"role": "user", "content": text}]))


@pytest.mark.parametrize("arch,tie", MODELS)
def test_both_formats_match_the_float64_reference(files, arch, tie):
    hf, gguf = files[arch]
    a, b = load_model(hf), load_model(gguf)
    assert (a.cfg.tie_embeddings, a.cfg.attention_bias) == (tie, arch == "qwen2")
    ids = prompt_ids(a)
    assert ids == prompt_ids(b)
    want = rd.logits(a.cfg, {k: v.numpy() for k, v in a.weights.items()}, ids)
    for parts in (a, b):
        got = parts.decoder().logits(torch.tensor(ids)).double().numpy()
        assert np.abs(got - want).max() <= 1e-5 * np.abs(want).max()


def test_cache_gives_the_full_forward_logits(files):
    parts = load_model(files["qwen2"][0])
    dec = parts.decoder()
    ids = prompt_ids(parts)
    full = dec.logits(torch.tensor(ids))
    runner = Runner(dec, compile=False, cache_dtype=torch.float32)   # the cache's own rounding aside
    runner.prepare(64)
    step_logits = [runner.prefill(ids[:5])]
    for p in range(5, len(ids)):
        step_logits.append(runner.step(torch.tensor([[ids[p]]]), torch.tensor([p]))[0])
    torch.testing.assert_close(torch.stack(step_logits), full[4:], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("chunk", [1, 3, 4])
def test_a_prompt_read_in_chunks_gives_the_whole_prompts_logits(files, monkeypatch, chunk):
    """Chunks that end inside the prompt, on its last token and one a token: the same logits after it, and
    the cache the next step reads is the same."""
    parts = load_model(files["llama"][0])
    ids = prompt_ids(parts)[:12]
    full = parts.decoder().logits(torch.tensor(ids + [7]))
    monkeypatch.setattr(generate_module, "PROMPT_CHUNK", chunk)
    runner = Runner(parts.decoder(), compile=False, cache_dtype=torch.float32)
    runner.prepare(64)
    torch.testing.assert_close(runner.prefill(ids), full[len(ids) - 1], rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(runner.step(torch.tensor([[7]]), torch.tensor([len(ids)]))[0], full[-1],
                               rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError, match="empty"):
        runner.prefill([])


def test_logits_under_grad_leave_no_graph_behind(files):
    """A gradient measurement's forward writes its cache under grad: the decoder must not keep that cache (it
    would hold the graph, and a copy of the decoder would fail), and later calls give the same logits."""
    import copy

    parts = load_model(files["llama"][0])
    dec = parts.decoder()
    ids = torch.tensor(prompt_ids(parts))
    weight = dec.layers[0].attn_norm.weight   # the keys and values depend on it
    weight.requires_grad_(True)
    with torch.enable_grad():
        dec.fresh_logits(ids).sum().backward()
    weight.requires_grad_(False)
    assert all(b.grad_fn is None for b in dec.buffers())
    torch.testing.assert_close(copy.deepcopy(dec).logits(ids), dec.logits(ids), rtol=0, atol=0)


@pytest.mark.parametrize("quantised", [False, True], ids=["dense", "quantised"])
def test_sequences_in_slots_of_their_own(files, quantised):
    """forward_rows: sequences of different lengths in cache slots of their own, prefilled in chunks, then
    one token each in one call; each row gives the full forward's logits, and bit for bit the logits it gets
    alone in the call (in another slot), past the quantised kernels' batch limit of 8 rows too."""
    parts = load_model(files["qwen2"][0])
    dec = parts.decoder()
    if quantised:
        tm.quantize_decoder(dec, 4, None, progress=False)
    for head in HEAD_FORMATS:
        dec.set_head(head)
        check_rows_alone_and_together(dec, parts.cfg.vocab_size)


def check_rows_alone_and_together(dec, vocab):
    g = torch.Generator().manual_seed(0)
    B = 10
    seqs = [torch.randint(0, vocab, (int(n),), generator=g) for n in torch.randint(2, 40, (B,), generator=g)]
    dec.setup_cache(64, 1)
    full = [dec.logits(s)[-1] for s in seqs]
    dec.setup_cache(64, B + 1)
    with torch.inference_mode():
        for slot, s in enumerate(seqs):
            prompt = s[:-1]
            for a in range(0, len(prompt), 16):
                dec.forward_rows(prompt[None, a:a + 16], torch.arange(a, min(a + 16, len(prompt)))[None], [slot])
        ids = torch.stack([s[-1:] for s in seqs])
        pos = torch.tensor([[len(s) - 1] for s in seqs])
        together = dec.forward_rows(ids, pos, list(range(B)))[:, -1]
        for b in range(B):
            for layer in dec.layers:   # slot B holds row b's sequence too
                layer.cache.k[B].copy_(layer.cache.k[b])
                layer.cache.v[B].copy_(layer.cache.v[b])
            alone = dec.forward_rows(ids[b:b + 1], pos[b:b + 1], [B])[0, -1]
            assert torch.equal(alone, together[b]), b
            # the int8 head rounds each row's activations on a scale of its own
            torch.testing.assert_close(together[b], full[b], rtol=1e-3, atol=1e-3)


def test_quantised_model_saved_loaded_and_compiled(files, tmp_path):
    """R = 4 projections (with Qwen2's biases) through a save/load round trip and torch.compile."""
    from zeb_trellis.quant import quantize_many

    parts = load_model(files["qwen2"][0])
    dec = parts.decoder()
    qs = quantize_many([(n, m.weight) for n, m in dec.linear_layers()], 4, progress=False)
    for n, m in dec.linear_layers():
        layer, _ = qs[n]
        layer.bias = m.bias.detach().clone() if m.bias is not None else None
        dec.set_linear(n, layer)
    saved = read_saved(save_model(tmp_path / "q", dec, parts.tokenizer))
    assert len(saved.modules) == 14 and saved.modules["layers.0.q_proj"].bias is not None
    ids = prompt_ids(parts)
    dec.setup_cache(64)
    again = saved.decoder()
    again.setup_cache(64)
    assert torch.equal(again.logits(torch.tensor(ids)), dec.logits(torch.tensor(ids)))
    for head in HEAD_FORMATS:
        eager = Runner(saved.decoder(head=head), compile=False).generate(ids, 12, stop_ids=[], keep_logits=True)
        compiled = Runner(saved.decoder(head=head), compile=True).generate(ids, 12, stop_ids=[], keep_logits=True)
        assert compiled.ids == eager.ids, head
        for a, b in zip(eager.logits, compiled.logits):
            assert float((a - b).abs().max()) <= 1e-4 * float(a.abs().max()), head


def test_int8_head_against_its_definition():
    """Per-row scales (bfloat16, at least max|w| / 127), weights rounded to the nearest step; the activations
    rounded to 14-bit integers per row; logits within fp32 rounding of the float64 product of both, and within
    a few parts in 10^5 of the product on the unrounded activations.  A zero row gives zeros, a row with an
    infinity NaNs."""
    g = torch.Generator().manual_seed(3)
    w = torch.randn(300, 64, generator=g) * torch.logspace(-3, 1, 300)[:, None]
    w[7] = 0.0                                   # an all-zero row keeps finite scales
    w[11, 5] = 40.0                              # an outlier sets its row's step
    head = Int8Head(w)
    q = head.weight_int8.double().numpy()
    scale = head.scale.double().numpy()
    wd = w.double().numpy()
    assert np.all(np.abs(q) <= 127) and np.all(scale > 0)
    assert np.all(scale * 127 >= np.abs(wd).max(1))
    assert np.all(np.abs(q * scale[:, None] - wd) <= scale[:, None] / 2 * (1 + 1e-6))
    x = torch.randn(5, 64, generator=g)
    x[2, 9] = 30.0                               # an outlier sets its row's step
    got = head(x).double().numpy()
    want = ref.int8_head(x.numpy(), head.weight_int8.numpy(), head.scale_f32.numpy())
    assert np.all(np.abs(got - want) <= 1e-6 * np.abs(want) + 1e-30)
    unrounded = x.double().numpy() @ (q * scale[:, None]).T
    size = np.abs(x.double().numpy()).max(1, keepdims=True) * np.abs(q * scale[:, None]).sum(1)[None, :]
    assert np.all(np.abs(got - unrounded) <= 1e-4 * size)
    special = torch.zeros(2, 64)
    special[1, 3] = float("inf")
    out = head(special)
    assert torch.equal(out[0], torch.zeros(300)) and bool(out[1].isnan().all())
    assert make_head(w, "float")(x).shape == head(x).shape == (5, 300)
    with pytest.raises(ValueError, match="head format must be one of float, int8, got 'int4'"):
        make_head(w, "int4")


def test_sampling():
    logits = torch.tensor([0.0, 3.0, 1.0, 2.9])
    assert sample(logits) == 1
    draws = [sample(logits, 1.0, 1.0, torch.Generator().manual_seed(s)) for s in range(200)]
    assert set(draws) == {0, 1, 2, 3}
    again = [sample(logits, 1.0, 1.0, torch.Generator().manual_seed(s)) for s in range(200)]
    assert draws == again
    # top-p 0.5 keeps the two likeliest tokens (together about 0.88 of the mass, 1 alone 0.46)
    assert {sample(logits, 1.0, 0.5, torch.Generator().manual_seed(s)) for s in range(200)} == {1, 3}


def test_generation_stops(files):
    parts = load_model(files["llama"][0])
    runner = Runner(parts.decoder(), compile=False)
    ids = prompt_ids(parts)
    free = runner.generate(ids, 10, stop_ids=[])
    assert len(free.ids) == 10 and free.stop == "length"
    first = free.ids[0]
    stopped = runner.generate(ids, 10, stop_ids=[first])
    assert stopped.ids == [first] and stopped.stop == "eos"
    seen = []
    runner.generate(ids, 4, stop_ids=[], on_token=seen.append)
    assert seen == free.ids[:4]
    # the context (128 positions) bounds the generation, and a prompt that fills it is refused
    long = runner.generate(ids, 500, stop_ids=[])
    assert long.stop == "context" and len(ids) + len(long.ids) == 128 + 1
    with pytest.raises(ValueError, match="context holds 128"):
        runner.generate(list(range(3, 131)), 4)
    # a prompt id the embeddings do not have (a tokenizer that disagrees with its model)
    with pytest.raises(ValueError, match="token id 264 is outside the model's vocabulary"):
        runner.generate(ids + [264], 4)


def truncate(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[:keep])


def test_bad_model_files_are_refused(files, tmp_path):
    hf, gguf = files["llama"]
    cases = []
    # an unsupported architecture
    bad = tmp_path / "arch"
    tm.write_hf_folder(bad)
    cfg = json.loads((bad / "config.json").read_text())
    cfg["architectures"] = ["GPT2LMHeadModel"]
    (bad / "config.json").write_text(json.dumps(cfg))
    cases.append((bad, "unsupported architecture"))
    # a config number that is not a number, and rope scaling it cannot do
    # (a folder of its own per case, named so that no message can match the folder's path)
    for n, (key, value, msg) in enumerate((
            ("hidden_size", "64", "'hidden_size' = '64' is not an integer"),
            ("rope_scaling", {"rope_type": "yarn"}, "rope_scaling .* is not supported"),
            ("rope_parameters", {"rope_type": "llama3", "rope_theta": 5e5}, "rope_parameters .* is not supported"),
            ("rope_parameters", {"full_attention": {"rope_theta": 1e4}}, "rope_parameters .* is not supported"),
            ("rope_parameters", {"rope_theta": "1e4"}, "'rope_theta' = '1e4' is not a number"))):
        f = tmp_path / f"cfg-{n}"
        tm.write_hf_folder(f)
        cfg = json.loads((f / "config.json").read_text())
        cfg[key] = value
        (f / "config.json").write_text(json.dumps(cfg))
        cases.append((f, msg))
    # a missing tensor and a tensor of the wrong shape
    from safetensors.torch import save_file

    for what, msg in (("missing", "'layers.1.down_proj' is missing"), ("shape", "'layers.0.k_proj' has shape")):
        f = tmp_path / what
        tm.write_hf_folder(f)
        w = tm.hf_weights(tm.config())
        if what == "missing":
            del w["model.layers.1.mlp.down_proj.weight"]
        else:
            w["model.layers.0.self_attn.k_proj.weight"] = torch.zeros(64, 64)
        save_file(w, str(f / "model.safetensors"))
        cases.append((f, msg))
    # truncated and corrupt files
    f = tmp_path / "truncated"
    tm.write_hf_folder(f)
    truncate(f / "model.safetensors", 4000)
    cases.append((f, "not a readable safetensors file"))
    f = tmp_path / "header"
    tm.write_hf_folder(f)
    data = bytearray((f / "model.safetensors").read_bytes())
    data[:8] = struct.pack("<Q", 1 << 40)
    (f / "model.safetensors").write_bytes(bytes(data))
    cases.append((f, "not a readable safetensors file"))
    g = tmp_path / "truncated.gguf"
    g.write_bytes(gguf.read_bytes()[:60000])
    cases.append((g, "GGUF"))
    g2 = tmp_path / "noise.gguf"
    g2.write_bytes(b"GGUF" + bytes(range(256)) * 4)
    cases.append((g2, "GGUF"))
    other = tmp_path / "notes.txt"
    other.write_text("hello")
    cases.append((other, "neither a GGUF file nor a model folder"))
    cases.append((tmp_path / "nowhere", "no such file or folder"))
    for path, msg in cases:
        with pytest.raises(ValueError, match=msg):
            load_model(path)


def test_chat_template_runs_sandboxed(files):
    parts = load_model(files["llama"][0])
    tok = parts.tokenizer
    text = tok.apply_chat_template([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}])
    assert text == "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"
    tok.chat_template = "{{ messages.__class__.__mro__ }}"
    with pytest.raises(ValueError, match="chat template"):
        tok.apply_chat_template([{"role": "user", "content": "hi"}])
    assert tok.decode(tok.encode("<|im_start|>héllo 42")) == "<|im_start|>héllo 42"


@pytest.mark.parametrize("merges, message", [(["a c"], "do not fit together"), (["ab"], "malformed merge")])
def test_a_gguf_vocabulary_that_does_not_fit_its_merges_is_a_value_error(merges, message):
    from zeb_trellis.models.tokenizer import Tokenizer
    with pytest.raises(ValueError, match=message):
        Tokenizer.from_bpe(["a", "b"], merges, [1, 1], None, [])


def _gguf_bytes(n_tensors, values, tensors=b""):
    """A GGUF file of the given counts and raw key-value and tensor-entry bytes, padded with zeros."""
    return b"GGUF" + struct.pack("<IQQ", 3, n_tensors, len(values) if isinstance(values, list) else values) + \
        (b"".join(values) if isinstance(values, list) else b"") + tensors + bytes(4096)


def _key(name, kind):
    return struct.pack("<Q", len(name)) + name + struct.pack("<I", kind)


_HUGE = 1 << 62
GGUF_COUNTS = {
    "array length": (_gguf_bytes(0, [_key(b"general.architecture", 9) + struct.pack("<IQ", 5, _HUGE)]),
                     "runs past the end"),
    "string array length": (_gguf_bytes(0, [_key(b"tokenizer.ggml.tokens", 9) + struct.pack("<IQ", 8, 1 << 40)]),
                            "more strings than the file can"),
    "key-value count": (_gguf_bytes(0, 1 << 40), "do not fit in the file"),
    "key length": (b"GGUF" + struct.pack("<IQQQ", 3, 0, 1, _HUGE) + bytes(4096), "runs past the end"),
    "dimension count": (_gguf_bytes(1, [], struct.pack("<Q", 1) + b"w" + struct.pack("<I", 1 << 31)), "dimensions"),
    "dimensions": (_gguf_bytes(1, [], struct.pack("<Q", 1) + b"w" + struct.pack("<IQQ", 2, 1 << 32, 1 << 32)),
                   "more than the file holds"),
}


@pytest.mark.parametrize("what", GGUF_COUNTS)
def test_a_gguf_count_larger_than_the_file_is_refused_before_anything_is_sized_by_it(what, tmp_path):
    """The gguf package sizes its arrays by the header's counts: one corrupt count must not reach it."""
    data, message = GGUF_COUNTS[what]
    path = tmp_path / "crafted.gguf"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=f"crafted.gguf: not a readable GGUF file.*{message}"):
        load_model(path)
