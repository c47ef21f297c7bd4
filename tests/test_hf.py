"""zeb_trellis.integrations.transformers on tiny random transformers models: a decoder with attention biases (Qwen2) and an
encoder (BERT) through the pipeline (budgets, fine-tuning), saved, loaded by transformers' own
from_pretrained and by the runner, generating; folders earlier versions wrote; bad folders refused."""

import json
import subprocess
import sys

import pytest
import torch

transformers = pytest.importorskip("transformers", reason="the optional extra 'hf' (transformers) is not installed")

from zeb_trellis import TrellisLinear  # noqa: E402
from zeb_trellis.integrations import transformers as hf  # noqa: E402


def tiny_decoder(seed=0, tie=False, vocab=128, rope_theta=10000.0):
    cfg = transformers.Qwen2Config(vocab_size=vocab, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                   num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=64,
                                   tie_word_embeddings=tie,
                                   rope_parameters={"rope_type": "default", "rope_theta": rope_theta})
    torch.manual_seed(seed)
    return transformers.Qwen2ForCausalLM(cfg).eval()


def tiny_encoder(seed=0):
    cfg = transformers.BertConfig(vocab_size=128, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                  num_attention_heads=4, max_position_embeddings=64)
    torch.manual_seed(seed)
    return transformers.BertModel(cfg).eval()


IDS = torch.randint(0, 128, (1, 24), generator=torch.Generator().manual_seed(3))


def logits(model, ids=IDS):
    with torch.no_grad():
        out = model(input_ids=ids)
    return out.logits if hasattr(out, "logits") else out.last_hidden_state


def rel(a, b):
    return float((a - b).norm() / b.norm())


@pytest.mark.parametrize("tie", [False, True], ids=["own head", "head tied to the embeddings"])
def test_decoder_quantised_in_place_saved_and_loaded(tmp_path, tie):
    model = tiny_decoder(tie=tie)
    want = logits(model)
    report = hf.quantize_model(model, bits=4, progress=False)
    # every projection of both layers, the head left dense
    assert len(report.quantized) == 14 and set(report.skipped) == {"lm_head"}
    q = model.model.layers[0].self_attn.q_proj
    assert isinstance(q, TrellisLinear) and q.bias is not None
    got = logits(model)
    assert rel(got, want) < 0.1     # R = 4: about 0.5 % of each weight's energy

    hf.save_quantized(model, tmp_path / "q")
    config = json.loads((tmp_path / "q" / "config.json").read_text())
    assert config["model_type"] == "qwen2" and config["quantization_config"]["bits"] == 4
    again = hf.load_quantized(tmp_path / "q")
    assert type(again) is type(model)
    assert torch.equal(logits(again), got)
    auto = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "q")
    assert torch.equal(logits(auto), got)
    assert torch.equal(again.lm_head.weight, model.lm_head.weight)
    assert (again.lm_head.weight.data_ptr() == again.model.embed_tokens.weight.data_ptr()) == tie
    g1 = model.generate(IDS, max_new_tokens=6, do_sample=False)
    g2 = again.generate(IDS, max_new_tokens=6, do_sample=False)
    assert g1.shape == (1, 30) and torch.equal(g1, g2)


def test_encoder_and_layer_choices(tmp_path):
    model = tiny_encoder()
    want = logits(model)
    report = hf.quantize_model(model, bits=3, skip=["pooler.dense"], bits_per_layer={"*.intermediate.dense": 2},
                               progress=False)
    assert report.skipped == {"pooler.dense": "skipped by request"}
    assert report.quantized["encoder.layer.0.intermediate.dense"] == 2
    assert report.quantized["encoder.layer.1.attention.self.query"] == 3
    assert rel(logits(model), want) < 0.3
    hf.save_quantized(model, tmp_path / "enc")
    again = hf.load_quantized(tmp_path / "enc")
    assert torch.equal(logits(again), logits(model))
    assert torch.equal(logits(transformers.AutoModel.from_pretrained(tmp_path / "enc")), logits(model))


@pytest.mark.parametrize("build", [tiny_decoder, tiny_encoder], ids=["decoder", "encoder"])
def test_budget_and_finetuning_through_the_one_pipeline(tmp_path, build):
    """A budget spends bits where sensitivity says, fine-tuning runs its steps and never leaves the held-out
    loss (KL of the decoder's distributions, the encoder's relative squared error) higher than it found it,
    and the folder keeps both.  (Whether 16 steps lower it on these random little models depends on the draw:
    at 3.5 bits the decoder's held-out KL is about 5e-5, near what float32 resolves, and two of six
    calibration seeds keep the start; test_smollm2 shows fine-tuning lowering a real model's KL.)"""
    calib = torch.randint(0, 128, (768,), generator=torch.Generator().manual_seed(5))
    model = build()
    want = logits(model)
    plain = build()
    hf.quantize_model(plain, bits=3, mode="ldlq", calibration=calib, window=64, progress=False)
    report = hf.quantize_model(model, bits=3.5, mode="ldlq", calibration=calib, finetune=16, window=64,
                               progress=False)
    assert len(set(report.quantized.values())) > 1 and report.bits_per_weight <= 3.5
    assert report.finetune.kl_after <= report.finetune.kl_before and len(report.finetune.losses) == 16
    assert rel(logits(model), want) < rel(logits(plain), want)
    folder = hf.save_quantized(model, tmp_path / "q")
    qc = json.loads((folder / "config.json").read_text())["quantization_config"]
    assert qc["budget"] == 3.5 and qc["bits"] is None and qc["finetune_steps"] == 16 and qc["mode"] == "ldlq"
    assert {n: f["bits"] for n, f in qc["layers"].items()} == report.quantized
    assert torch.equal(logits(hf.load_quantized(folder)), logits(model))


@pytest.mark.parametrize("tie", [False, True], ids=["own head", "head tied to the embeddings"])
def test_one_folder_for_from_pretrained_and_the_runner(tmp_path, tie):
    """A Llama-family folder saved from transformers runs in the package's runner (native step) with the
    logits and greedy tokens of transformers' own model loaded from the same folder (a tied model's one
    matrix is saved under the head's name)."""
    from zeb_trellis.models.generate import Runner
    from zeb_trellis.models.sources import load_model

    import tiny_models as tm

    tokenizer = transformers.PreTrainedTokenizerFast(
        tokenizer_file=str(tm.write_hf_folder(tmp_path / "tok") / "tokenizer.json"), eos_token="<|im_end|>")
    # a rotary base other than the default: transformers writes it where older versions did not
    model = tiny_decoder(vocab=len(tm.vocabulary()), tie=tie, rope_theta=5e5)
    hf.quantize_model(model, bits=3, progress=False)
    folder = hf.save_quantized(model, tmp_path / "q", tokenizer=tokenizer)
    auto = transformers.AutoModelForCausalLM.from_pretrained(folder)
    parts = load_model(folder)
    dec = parts.decoder()
    ids = IDS[0]
    torch.testing.assert_close(dec.logits(ids), logits(auto)[0], rtol=1e-4, atol=1e-4)
    runner = Runner(dec, compile=False)
    ours = runner.generate(ids.tolist(), 10).ids
    theirs = auto.generate(IDS, max_new_tokens=10, do_sample=False)[0, IDS.shape[1]:].tolist()
    assert ours == theirs


def test_ldlq_calibration_lowers_the_error_on_text_like_its_own():
    base = tiny_decoder()
    want = logits(base)
    calib = torch.randint(0, 128, (512,), generator=torch.Generator().manual_seed(9))
    errs = {}
    for mode in hf.OFFERED_MODES:
        model = tiny_decoder()
        hf.quantize_model(model, bits=2, mode=mode, calibration=None if mode == "plain" else calib, progress=False)
        errs[mode] = rel(logits(model), want)
    assert errs["ldlq"] < errs["plain"], errs


def test_layers_left_dense_or_without_calibration():
    model = tiny_decoder()
    model.model.layers[1].odd = torch.nn.Linear(96, 64)       # in_features not a multiple of 64
    model.model.layers[1].unused = torch.nn.Linear(64, 64)    # never called by the model
    report = hf.quantize_model(model, bits=4, mode="ldlq", calibration=IDS[0], progress=False)
    assert "in % 64" in report.skipped["model.layers.1.odd"]
    assert isinstance(model.model.layers[1].odd, torch.nn.Linear)
    assert report.plain == ["model.layers.1.unused"]
    assert isinstance(model.model.layers[1].unused, TrellisLinear)


def last_hidden(model, ids):
    with torch.no_grad():
        return model(input_ids=ids, output_hidden_states=True).hidden_states[-1]


@pytest.mark.parametrize("build", [tiny_decoder, tiny_encoder], ids=["decoder", "encoder"])
def test_the_blocks_of_a_transformers_model_chain_and_group_by_their_inputs(build):
    """Run one after another from the stack's first input, the blocks give the model's own last hidden
    states (a batch row by row as alone); each block's layers come in groups that read one input."""
    from zeb_trellis.integrations.transformers.adapter import transformers_adapter

    model = build()
    stack = transformers_adapter(model).blocks
    ids = torch.randint(0, 128, (2, 20), generator=torch.Generator().manual_seed(4))
    with torch.no_grad():
        x = torch.stack([stack.embed(row) for row in ids])
        for i in range(stack.count):
            x = stack.run(i, x)
        if build is tiny_decoder:
            x = model.model.norm(x)
    torch.testing.assert_close(x, last_hidden(model, ids), rtol=1e-5, atol=1e-5)
    if build is tiny_decoder:
        want = [["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"], ["self_attn.o_proj"],
                ["mlp.gate_proj", "mlp.up_proj"], ["mlp.down_proj"]]
        prefix = "model.layers"
    else:
        want = [["attention.self.query", "attention.self.key", "attention.self.value"],
                ["attention.output.dense"], ["intermediate.dense"], ["output.dense"]]
        prefix = "encoder.layer"
    assert stack.count == 2
    for i in range(2):
        assert stack.groups(i) == [[f"{prefix}.{i}.{n}" for n in g] for g in want]
        assert len(stack.norms(i)) == (2 if build is tiny_decoder else 4)    # LayerNorms have biases


def test_fitting_the_blocks_of_a_transformers_model(tmp_path):
    """Block by block, the encoder's last hidden states on windows it never saw come closer to the
    unquantised model's than all at once; its pooler (outside the blocks) is calibrated on the quantised
    blocks' outputs; the folder records the fitting.  The decoder keeps and fits its attention biases."""
    gen = torch.Generator().manual_seed(1)
    calib = torch.randint(0, 128, (2048,), generator=gen).tolist()
    other = torch.randint(0, 128, (4, 64), generator=gen)
    want = last_hidden(tiny_encoder(), other)
    errors = {}
    for fit in (False, True):
        model = tiny_encoder()
        report = hf.quantize_model(model, bits=3, mode="ldlq", calibration=calib, window=64, progress=False,
                                   fit_blocks=fit)
        errors[fit] = float((last_hidden(model, other) - want).pow(2).mean())
    assert errors[True] < 0.6 * errors[False], errors     # 0.34 to 0.43 over four seeds
    assert isinstance(model.pooler.dense, TrellisLinear) and report.plain == []
    assert len(report.blocks.after) == 2
    folder = hf.save_quantized(model, tmp_path / "q")
    assert json.loads((folder / "config.json").read_text())["quantization_config"]["fit_blocks"] is True

    model = tiny_decoder()
    bias = model.model.layers[0].self_attn.q_proj.bias.detach().clone()
    report = hf.quantize_model(model, bits=3, mode="ldlq", calibration=calib, window=64, progress=False,
                               fit_blocks=True)
    assert len(report.quantized) == 14 and len(report.blocks.after) == 2
    q = model.model.layers[0].self_attn.q_proj
    assert isinstance(q, TrellisLinear) and q.bias is not None and not torch.equal(q.bias, bias)


class _Between(torch.nn.Module):
    """Blocks with something run between them: not a chain the pipeline can replay."""

    def __init__(self, scale):
        super().__init__()
        self.scale = scale
        self.embed = torch.nn.Embedding(128, 64)
        self.blocks = torch.nn.ModuleList(torch.nn.Sequential(torch.nn.Linear(64, 64)) for _ in range(2))

    def get_input_embeddings(self):
        return self.embed

    def forward(self, input_ids, use_cache=False):
        x = self.embed(input_ids)
        for block in self.blocks:
            x = block(x) * self.scale
        return x


def test_blocks_that_do_not_chain_are_refused():
    from zeb_trellis.integrations.transformers.blocks import transformers_blocks

    names = ["blocks.0.0", "blocks.1.0"]
    assert transformers_blocks(_Between(1.0), names).groups(1) == [["blocks.1.0"]]
    assert transformers_blocks(_Between(2.0), names) is None
    with pytest.raises(ValueError, match="whose layers run one after another"):
        hf.quantize_model(_Between(2.0), bits=3, mode="ldlq", calibration=IDS[0], progress=False, fit_blocks=True)


def _edit_config(folder, **changes):
    path = folder / "config.json"
    cfg = json.loads(path.read_text())
    for key, value in changes.items():
        where = cfg
        *parents, last = key.split("/")
        for p in parents:
            where = where[p]
        where[last] = value
    path.write_text(json.dumps(cfg))


BAD_FOLDERS = {
    "another method": ({"quantization_config/quant_method": "gptq"}, "names the method 'gptq'"),
    "newer format": ({"quantization_config/format_version": 2}, "format_version 2 is not supported"),
    "bits outside 2-4": ({"quantization_config/layers/model.layers.0.mlp.up_proj/bits": 5}, "bits 5 outside 2 to 4"),
    "layer not in the file": ({"quantization_config/layers/model.layers.0.mlp.extra": {"bits": 4}},
                              "disagree with config.json"),
    "bits disagree": ({"quantization_config/layers/model.layers.0.mlp.up_proj/bits": 3}, "has bits 4/None in the file"),
    "deeper config": ({"num_hidden_layers": 10 ** 9}, r"asks for 1000000000 layers \(num_hidden_layers\), the file holds 2"),
    "shape": ({"intermediate_size": 192}, "the model's is"),
}


@pytest.mark.parametrize("keywords, match", [
    ({"finetune": 5}, r"^finetune needs calibration text: calibration="),
    ({"bits": 2.5}, r"^a bit budget needs calibration text: calibration="),
    ({"lr": 0.0}, r"^lr: a learning rate > 0, got 0.0$"),
    ({"finetune": -1}, r"^finetune: a number of steps >= 0, got -1$"),
    ({"fit_blocks": True}, r"^fit_blocks works with mode 'ldlq' only"),
], ids=["finetune without text", "budget without text", "lr", "steps", "blocks in plain mode"])
def test_settings_are_refused_by_the_keywords_names(keywords, match):
    """quantize_model's settings are checked where the pipeline's are, in its own keywords' names."""
    with pytest.raises(ValueError, match=match):
        hf.quantize_model(tiny_decoder(), progress=False, **keywords)


@pytest.mark.parametrize("case", sorted(BAD_FOLDERS))
def test_bad_folders_are_refused_before_anything_is_built(tmp_path, case):
    model = tiny_decoder()
    hf.quantize_model(model, bits=4, progress=False)
    folder = hf.save_quantized(model, tmp_path / "q")
    changes, match = BAD_FOLDERS[case]
    _edit_config(folder, **changes)
    with pytest.raises(ValueError, match=match):
        hf.load_quantized(folder)
    # transformers builds a deeper config itself before anything of ours runs, and hands another method to
    # that method's own quantizer
    if case not in ("deeper config", "another method"):
        with pytest.raises(ValueError, match=match):
            transformers.AutoModelForCausalLM.from_pretrained(folder)
    if case in ("another method", "newer format", "bits outside 2-4", "layer not in the file", "bits disagree"):
        from zeb_trellis.models.sources import load_model

        with pytest.raises(ValueError, match=match):
            load_model(folder)


@pytest.mark.parametrize("order", ["zeb_trellis first", "transformers first"])
def test_from_pretrained_needs_only_the_import(tmp_path, order):
    model = tiny_decoder()
    hf.quantize_model(model, bits=4, progress=False)
    folder = hf.save_quantized(model, tmp_path / "q")
    imports = ["import zeb_trellis", "from transformers import AutoModelForCausalLM"]
    if order == "transformers first":
        imports.reverse()
    code = "; ".join(imports + [f"m = AutoModelForCausalLM.from_pretrained({str(folder)!r})",
                                "print(type(m.model.layers[0].mlp.up_proj).__name__)"])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "LoadedTrellisLinear", proc.stderr[-2000:]


def test_the_core_package_does_not_import_transformers():
    code = ("import sys, zeb_trellis, zeb_trellis.integrations.transformers, zeb_trellis.models.decoder, zeb_trellis.cli; "
            "assert 'transformers' not in sys.modules, 'imported'")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("arch", ["llama", "qwen2"])
def test_a_folder_the_command_wrote_loads_in_transformers(tmp_path, arch, capsys):
    """zeb-trellis quantize's folder (GGUF-style rotary layout converted on reading) gives transformers'
    model the runner's logits and greedy tokens."""
    import tiny_models as tm
    from zeb_trellis import cli
    from zeb_trellis.models.generate import Runner
    from zeb_trellis.models.sources import load_model

    source = tm.write_gguf(tmp_path / "tiny.gguf", arch=arch) if arch == "llama" else \
        tm.write_hf_folder(tmp_path / "hf", arch=arch)
    assert cli.main(["quantize", str(source), "-o", str(tmp_path / "q"), "--bits", "3"]) == 0, capsys.readouterr()
    auto = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "q")
    dec = load_model(tmp_path / "q").decoder()
    ids = torch.randint(0, dec.cfg.vocab_size, (20,), generator=torch.Generator().manual_seed(1))
    torch.testing.assert_close(dec.logits(ids), logits(auto, ids[None])[0], rtol=1e-4, atol=1e-4)
    ours = Runner(dec, compile=False).generate(ids.tolist(), 8, stop_ids=[]).ids
    theirs = auto.generate(ids[None], max_new_tokens=8, min_new_tokens=8, do_sample=False)[0, 20:].tolist()
    assert ours == theirs
