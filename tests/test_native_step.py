"""The native decode step against the Python model's step, on tiny quantised models of both kinds."""

import pytest
import torch

import tiny_models as tm
from conftest import tier_params
from zeb_trellis.models.decoder import HEAD_FORMATS
from zeb_trellis.models.generate import Runner
from zeb_trellis.models.native_step import NativeStep, unsupported
from zeb_trellis.models.sources import load_model

# (architecture, tied head, bits, second stage's bits, weights' dtype): Qwen2 brings attention biases and its
# own head, and keeps its bf16 embeddings and head as they are read; SmolLM3 has a layer without rotary
# embeddings
KINDS = [("llama", True, 2, 1, torch.float32), ("qwen2", False, 3, None, torch.bfloat16),
         ("smollm3", True, 3, None, torch.bfloat16)]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("tiny")
    out = {}
    for arch, tie, bits, residual, dtype in KINDS:
        parts = load_model(tm.write_hf_folder(d / arch, arch, tie, dtype=dtype), mapped=True)
        dec = parts.decoder()
        tm.quantize_decoder(dec, bits, residual, progress=False)
        out[arch] = (parts, dec)
    return out


def prompt_ids(parts):
    return parts.tokenizer.encode(parts.tokenizer.apply_chat_template([{"role": "user", "content": "the cat"}]))


@pytest.mark.parametrize("head", HEAD_FORMATS)
@pytest.mark.parametrize("arch", [k[0] for k in KINDS])
def test_greedy_generation_matches_the_python_step(models, arch, head):
    parts, dec = models[arch]
    dec.set_head(head)
    ids = prompt_ids(parts)
    python = Runner(dec, compile=False, native=False).generate(ids, 24, stop_ids=[], keep_logits=True)
    runner = Runner(dec, compile=False)
    native = runner.generate(ids, 24, stop_ids=[], keep_logits=True)
    assert runner.native_step() is not None
    assert native.ids == python.ids
    for a, b in zip(native.logits, python.logits):
        assert float((a - b).abs().max()) <= 1e-4 * float(b.abs().max())


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
def test_rows_of_one_call_have_the_bits_of_single_rows(models, tier, threads):
    """B tokens in one call give, row by row, the logits and cache entries of B calls of one token, on any
    number of threads: what verifying drafted tokens in one pass relies on."""
    parts, dec = models["qwen2"]
    dec.set_head("int8")
    ids = prompt_ids(parts)
    runner = Runner(dec, compile=False)
    drafted = torch.tensor([5, 70, 200, 6, 6, 2, 90, 31])
    results = []
    for n_threads in (1, 2):
        threads(n_threads)
        for B in (8, 3, 1):
            runner.prepare(64)
            runner.prefill(ids)
            step = runner.native_step()
            rows = [step(drafted[:B], len(ids))]
            rows += [step(drafted[b:b + 1], len(ids) + b) for b in range(B, 8)]
            results.append((torch.cat(rows), [layer.cache.k.clone() for layer in dec.layers]))
    logits, caches = results[0]
    for other_logits, other_caches in results[1:]:
        assert torch.equal(other_logits, logits)
        assert all(torch.equal(a, b) for a, b in zip(other_caches, caches))


def test_rows_of_sequences_of_their_own_have_the_bits_they_have_alone(models):
    """The next token of three sequences in cache slots of their own, at different positions, in one call:
    each row's logits and cache entries are those of that sequence stepped alone, and close to the Python
    step's."""
    parts, dec = models["qwen2"]
    dec.set_head("int8")
    prompts = [[5, 70, 200, 6], [9, 9], [31, 2, 90, 8, 44, 12]]
    nexts = torch.tensor([11, 22, 33])

    def prefilled(slots):
        dec.setup_cache(32, 3)
        for slot in slots:
            ids = torch.tensor([prompts[slot]])
            dec.forward_rows(ids, torch.arange(ids.shape[1])[None], [slot])
        return NativeStep(dec)

    order = [2, 0, 1]
    step = prefilled(order)
    positions = torch.tensor([len(prompts[s]) for s in order])
    together = step.rows(nexts[order], positions, torch.tensor(order))
    caches = [layer.cache.k.clone() for layer in dec.layers]
    python = dec.forward_rows(nexts[order][:, None], positions[:, None], order)[:, -1]
    assert float((together - python).abs().max()) <= 1e-4 * float(python.abs().max())
    for row, slot in enumerate(order):
        alone = prefilled([slot]).rows(nexts[[slot]], positions[[row]], torch.tensor([slot]))
        assert torch.equal(alone[0], together[row])
        assert all(torch.equal(layer.cache.k[slot], c[slot]) for layer, c in zip(dec.layers, caches))
    for positions, slots, message in [
        (torch.tensor([0, 0, 32]), torch.tensor([0, 1, 2]), "positions value 32 is outside 0..31"),
        (torch.tensor([0, 0, 0]), torch.tensor([0, 3, 1]), "slots value 3 is outside 0..2"),
        (torch.tensor([0, 0]), torch.tensor([0, 1, 2]), "positions must be a 1-D CPU int64 tensor of one value"),
        (torch.tensor([0, 0, 0]), torch.tensor([0, 1, 2], dtype=torch.int32), "slots must be a 1-D CPU int64"),
        (torch.tensor([5, 3, 5]), torch.tensor([1, 1, 1]), "rows 0 and 2 are both position 5 of slot 1"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            step.rows(nexts, positions, slots)


def test_refusals(models):
    parts, dec = models["llama"]
    dec.set_head("float")
    runner = Runner(dec, compile=False)
    runner.prepare(32)
    step = runner.native_step()
    for tokens, pos, message in [
        (torch.tensor([1, dec.cfg.vocab_size]), 0, "outside the vocabulary"),
        (torch.tensor([-1]), 0, "outside the vocabulary"),
        (torch.zeros(9, dtype=torch.long), 0, "1 to 8 tokens"),
        (torch.zeros(0, dtype=torch.long), 0, "1 to 8 tokens"),
        (torch.zeros(2, dtype=torch.long), 31, "do not fit the cache of 32"),
        (torch.zeros(1, dtype=torch.long), -1, "do not fit"),
        (torch.zeros(1, dtype=torch.int32), 0, "int64"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            step(tokens, pos)
    # a tensor the step holds, resized in place, is refused rather than read
    dec.layers[1].cache.v.resize_(1)
    with pytest.raises(RuntimeError, match="resized or replaced in place"):
        step(torch.zeros(1, dtype=torch.long), 0)
    runner.prepare(48)  # new caches: a new step
    assert runner.native_step() is not step and runner.native_step()(torch.tensor([3]), 0).shape == (1, dec.cfg.vocab_size)


@pytest.mark.parametrize("tokens", [[5, 70, 200], [70]])   # the rows split over the threads; one row on each
def test_stages_from_the_hidden_state_have_the_bits_of_one_step(models, threads, tokens):
    """The layers run as two stages, the second from the first's hidden state (as processes split by layers
    run them), then the head alone: the logits and cache entries of one call through the whole model."""
    import copy

    from zeb_trellis.models.layer_split import Elsewhere

    _, dec = models["qwen2"]
    dec.set_head("int8")
    dec.setup_cache(32)
    threads(2)
    tokens = torch.tensor(tokens)
    whole = NativeStep(dec)(tokens, 0)
    first, second = copy.deepcopy(dec), copy.deepcopy(dec)
    first.layers[1], second.layers[0] = Elsewhere(1), Elsewhere(0)
    for d in (first, second):
        for layer in d.layers:
            if not isinstance(layer, Elsewhere):
                layer.cache.k.zero_()
                layer.cache.v.zero_()
    a, b = NativeStep(first)._step, NativeStep(second)._step
    hidden = a.forward_hidden(tokens, None, 0, True, False)
    assert hidden.shape == (len(tokens), dec.cfg.dim)
    hidden = b.forward_hidden(tokens, hidden, 0, True, False)
    assert torch.equal(b.forward_hidden(tokens, hidden, 0, False, True), whole)
    for i, d in ((0, first), (1, second)):
        assert torch.equal(d.layers[i].cache.k, dec.layers[i].cache.k)
        assert torch.equal(d.layers[i].cache.v, dec.layers[i].cache.v)
    if len(tokens) != 3:
        return
    for bad in (torch.zeros(2, dec.cfg.dim), torch.zeros(3, dec.cfg.dim + 1), torch.zeros(3, dec.cfg.dim,
                dtype=torch.float64), torch.zeros(3 * dec.cfg.dim)):
        with pytest.raises(RuntimeError, match=r"hidden must be a CPU float32 tensor of shape \(3, "):
            a.forward_hidden(tokens, bad, 0, True, False)
    # from a hidden state, the tokens give only the row count: ids outside the vocabulary are not read
    assert a.forward_hidden(torch.tensor([-1, 10 ** 9, 0]), hidden, 1, True, False).shape == (3, dec.cfg.dim)


def test_decoders_it_does_not_take_keep_the_python_step(models):
    parts, _ = models["llama"]
    dense = parts.decoder()
    assert unsupported(dense) == "no key/value cache set up yet (setup_cache)"
    runner = Runner(dense, compile=False)
    runner.prepare(32)
    assert unsupported(dense) == "layers.0.q_proj is a Linear, not a quantised layer"
    assert runner.native_step() is None
    with pytest.raises(ValueError, match="cannot run this decoder: layers.0.q_proj is a Linear"):
        NativeStep(dense)
    assert len(runner.generate(prompt_ids(parts), 3, stop_ids=[]).ids) == 3


def test_bad_parts_are_refused_when_given(models):
    """Every tensor is checked when it is given: a wrong dtype, shape, device or table is an error, never a
    step that reads past a buffer."""
    _, dec = models["qwen2"]
    dec.setup_cache(16)
    cfg, block = dec.cfg, dec.layers[0]
    q = block.q_proj

    def fresh():
        return torch.classes.zeb_trellis.DecodeStep(cfg.vocab_size, cfg.dim, cfg.n_heads, cfg.n_kv_heads,
                                                     cfg.head_dim, cfg.ffn_dim, cfg.norm_eps, dec.embed,
                                                     dec.norm.weight, dec.rope_cos, dec.rope_sin)

    good = dict(packed=q.trellis_packed, packed2=None, sv=q.sv, su=q.su, meta_n=q.blocks_n_meta,
                meta_m=q.blocks_m_meta, wscale=q.wscale, irs=0.0, bias=q.bias)
    cases = [
        ({"packed": q.trellis_packed[1:]}, "trellis_packed has shape"),
        ({"packed": q.trellis_packed.int()}, "must be a CPU Short tensor"),
        ({"packed": q.trellis_packed.repeat(1, 2)}, r"R in 2..4"),
        ({"packed2": q.trellis_packed}, "second stage needs both"),
        ({"irs": 0.5}, "second stage needs both"),
        ({"sv": q.sv[:-1]}, "sv has shape"),
        ({"su": q.su.double()}, "su must be a CPU Float tensor"),
        ({"meta_n": torch.tensor([[0, 128, 7, 0]], dtype=torch.int32)}, "blocks_n_meta"),
        ({"meta_m": torch.tensor([[0, 48, 5, 0]], dtype=torch.int32)}, "blocks_m_meta"),
        ({"bias": torch.zeros(3)}, "bias has shape"),
        ({"wscale": float("nan")}, "scales must be finite"),
        ({"su": q.su.to("meta")}, "must be a CPU"),
    ]
    step = fresh()
    step.add_layer(block.attn_norm.weight, block.ffn_norm.weight, block.cache.k, block.cache.v)
    for change, message in cases:
        a = {**good, **change}
        with pytest.raises(RuntimeError, match=message):
            step.set_projection(0, "q_proj", a["packed"], a["packed2"], a["sv"], a["su"], a["meta_n"], a["meta_m"],
                                a["wscale"], a["irs"], a["bias"])
    with pytest.raises(RuntimeError, match="unknown projection 'w_proj'"):
        step.set_projection(0, "w_proj", *[good[k] for k in ("packed", "packed2", "sv", "su", "meta_n", "meta_m",
                                                             "wscale", "irs", "bias")])
    with pytest.raises(RuntimeError, match="no layer 1"):
        step.set_projection(1, "q_proj", *[good[k] for k in ("packed", "packed2", "sv", "su", "meta_n", "meta_m",
                                                             "wscale", "irs", "bias")])
    with pytest.raises(RuntimeError, match="layer 0 is missing a projection"):
        step.forward(torch.tensor([1]), 0)
    for k_cache, message in [(block.cache.k[..., :-1], "k_cache must be a contiguous"),
                             (block.cache.k.transpose(1, 2), "k_cache must be a contiguous"),
                             (block.cache.k.double(), "k_cache must be a contiguous")]:
        with pytest.raises(RuntimeError, match=message):
            step.add_layer(block.attn_norm.weight, block.ffn_norm.weight, k_cache, block.cache.v)
    with pytest.raises(RuntimeError, match="head has shape"):
        step.set_head(dec.embed.float()[:-1], None)
    with pytest.raises(RuntimeError, match="head scale has shape"):
        step.set_head(torch.zeros(cfg.vocab_size, cfg.dim, dtype=torch.int8), torch.ones(3))
    with pytest.raises(RuntimeError, match="heads do not share"):
        torch.classes.zeb_trellis.DecodeStep(cfg.vocab_size, cfg.dim, 3, 2, cfg.head_dim, cfg.ffn_dim, 1e-5,
                                             dec.embed, dec.norm.weight, dec.rope_cos, dec.rope_sin)
    # the embeddings are bf16 here (as read) or fp32; a table of another width is refused, not read as one
    for embed, message in [(dec.embed, "embed has shape"), (dec.embed.float(), "embed has shape"),
                           (dec.embed.half()[:-1], "embed must be a CPU Float tensor")]:
        with pytest.raises(RuntimeError, match=message):
            torch.classes.zeb_trellis.DecodeStep(cfg.vocab_size + 1, cfg.dim, cfg.n_heads, cfg.n_kv_heads,
                                                 cfg.head_dim, cfg.ffn_dim, 1e-5, embed, dec.norm.weight,
                                                 dec.rope_cos, dec.rope_sin)
