"""zeb_trellis.hf on tiny random transformers models: a decoder with attention biases (Qwen2) and an
encoder (BERT) quantised in place, saved, loaded without quantising, generating."""

import json
import subprocess
import sys

import pytest
import torch

transformers = pytest.importorskip("transformers", reason="the optional extra 'hf' (transformers) is not installed")

from zeb_trellis import TrellisLinear, hf  # noqa: E402


def tiny_decoder(seed=0, tie=False):
    cfg = transformers.Qwen2Config(vocab_size=128, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                   num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=64,
                                   tie_word_embeddings=tie)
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
    assert json.loads((tmp_path / "q" / "config.json").read_text())["model_type"] == "qwen2"
    again = hf.load_quantized(tmp_path / "q")
    assert type(again) is type(model)
    assert torch.equal(logits(again), got)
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


def test_ldlq_calibration_lowers_the_error_on_text_like_its_own():
    base = tiny_decoder()
    want = logits(base)
    calib = torch.randint(0, 128, (512,), generator=torch.Generator().manual_seed(9))
    errs = {}
    for mode in hf.MODES:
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


@pytest.mark.parametrize("case", ["no file", "unknown architecture", "shape", "missing tensor", "deeper config",
                                  "integer tensor", "read as a decoder folder"])
def test_bad_folders_are_refused(tmp_path, case):
    model = tiny_decoder()
    hf.quantize_model(model, bits=4, progress=False)
    folder = hf.save_quantized(model, tmp_path / "q")
    from zeb_trellis import model_io

    path = folder / hf.WEIGHTS_FILE
    layers, tensors, user = model_io.load_quantized(path)
    if case == "no file":
        path.unlink()
        match = "not a folder written by"
    elif case == "unknown architecture":
        model_io.save_quantized(path, layers, tensors, dict(user, architecture="os.system"))
        match = "unknown architecture"
    elif case == "shape":
        cfg = json.loads((folder / "config.json").read_text())
        cfg["intermediate_size"] = 192
        (folder / "config.json").write_text(json.dumps(cfg))
        match = "the model's is"
    elif case == "missing tensor":
        del tensors["model.norm.weight"]
        model_io.save_quantized(path, layers, tensors, user)
        match = "missing from the file"
    elif case == "deeper config":     # refused before a billion layers are built
        cfg = json.loads((folder / "config.json").read_text())
        cfg["num_hidden_layers"] = 10 ** 9   # transformers would build a list of 10**9 layer types first
        (folder / "config.json").write_text(json.dumps(cfg))
        match = r"asks for 1000000000 layers \(num_hidden_layers\), the file holds 2"
    elif case == "integer tensor":
        tensors["model.norm.weight"] = tensors["model.norm.weight"].int()
        model_io.save_quantized(path, layers, tensors, user)
        match = "is torch.int32"
    else:
        from zeb_trellis.models.sources import load_model

        with pytest.raises(ValueError, match="load it with zeb_trellis.hf.load_quantized"):
            load_model(folder)
        return
    with pytest.raises(ValueError, match=match):
        hf.load_quantized(folder)


def test_the_core_package_does_not_import_transformers():
    code = ("import sys, zeb_trellis, zeb_trellis.hf, zeb_trellis.models.decoder, zeb_trellis.cli; "
            "assert 'transformers' not in sys.modules, 'imported'")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
