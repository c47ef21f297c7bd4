"""Quantising block by block, each block fitted to the unquantised one."""

import dataclasses

import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.decoder_adapter import decoder_adapter
from zeb_trellis.models.sources import load_model
from zeb_trellis.modules import TrellisLinear
from zeb_trellis.pipeline import blockwise
from zeb_trellis.pipeline.fitting import fit_keeping_best
from zeb_trellis.pipeline.run import Settings, quantize


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return load_model(tm.write_hf_folder(tmp_path_factory.mktemp("hf")))


def test_fitting_blocks_lowers_the_error_on_text_it_never_saw(tiny, threads, monkeypatch):
    """At R = 2 and 3 the last block's outputs on other text are closer to the reference's than those of the
    same quantisation all at once (the tiny model's KL is too small to tell them apart); every projection
    ends up quantised, and the weights the model was built from (shared with every other decoder of them)
    stay as they were.  The fittings train on 20 of the 32 windows (the others' targets are never made).  A
    block is fitted after each of its groups but the last (q/k/v, o, gate/up: after down only scales are left)."""
    threads(2)
    monkeypatch.setattr(blockwise, "TRAIN_WINDOWS", 16)
    fits = []
    monkeypatch.setattr(blockwise, "fit_keeping_best", lambda *a, **k: fits.append(1) or fit_keeping_best(*a, **k))
    gen = torch.Generator().manual_seed(5)
    calib = torch.randint(0, tiny.cfg.vocab_size, (4096,), generator=gen).tolist()
    other = torch.randint(0, tiny.cfg.vocab_size, (1024,), generator=gen).tolist()
    reference = tm.final_states(tiny.decoder(), other)
    for bits in (2, 3):
        error = {}
        for fit in (False, True):
            dec = tiny.decoder()
            # four passes: the default one takes too few steps on this little text to show the gain clearly
            result = tm.quantize_decoder(dec, bits, ids=calib, mode="ldlq", window=128, progress=False, fit_blocks=fit,
                                      fit_passes=4)
            error[fit] = float((tm.final_states(dec, other) - reference).pow(2).mean() / reference.pow(2).mean())
            assert all(isinstance(m, TrellisLinear) and m.bits == bits for _, m in dec.linear_layers())
        assert len(result.blocks.after) == tiny.cfg.n_layers and result.plain == []
        assert len(fits) == 3 * tiny.cfg.n_layers
        fits.clear()
        assert error[True] < 0.9 * error[False], (bits, error)
    assert torch.equal(tm.final_states(tiny.decoder(), other), reference)


def test_fitting_blocks_keeps_biases_second_stages_and_mixed_widths(tmp_path):
    """A model with biases (Qwen2's q, k and v), a second stage on every layer and wider down projections:
    each layer keeps its widths and its bias, which is fitted too, and the model stays close to the
    reference."""
    model = load_model(tm.write_hf_folder(tmp_path, arch="qwen2"))
    ids = torch.randint(0, model.cfg.vocab_size, (1024,), generator=torch.Generator().manual_seed(1)).tolist()
    dec = model.decoder()
    tm.quantize_decoder(dec, 3, 2, ids=ids, mode="ldlq", window=128, progress=False, fit_blocks=True,
                     bits_per_layer={"*.down_proj": 4})
    original = dict(model.decoder().linear_layers())
    for name, m in dec.linear_layers():
        assert (m.bits, m.residual_bits) == (4 if name.endswith("down_proj") else 3, 2)
        assert (m.bias is not None) == name.endswith(("q_proj", "k_proj", "v_proj"))
        if m.bias is not None:
            assert not torch.equal(m.bias, original[name].bias)
    assert tm.mean_kl(model.decoder(), dec, ids[:512]) < 0.01


def test_fitting_blocks_refuses_what_it_cannot_do(tiny):
    ids = list(range(300))
    dec = tiny.decoder()
    with pytest.raises(ValueError, match="needs mode 'ldlq'"):
        quantize(decoder_adapter(dec), ids, Settings(bits=3, mode="act", fit_blocks=True), progress=False)
    with pytest.raises(ValueError, match="fitting block by block need.* calibration text"):
        quantize(decoder_adapter(dec), [], Settings(bits=3, mode="ldlq", fit_blocks=True), progress=False)
    no_blocks = dataclasses.replace(decoder_adapter(dec), blocks=None)
    with pytest.raises(ValueError, match="blocks the pipeline can run one by one"):
        quantize(no_blocks, ids, Settings(bits=3, mode="ldlq", fit_blocks=True), progress=False)
