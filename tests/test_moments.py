"""Calibration's second moments of each layer's inputs, against float64 sums written from the definition."""

import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.decoder_adapter import decoder_adapter
from zeb_trellis.models.sources import load_model
from zeb_trellis.pipeline.moments import input_second_moments
from zeb_trellis.quant import quantize_linear


@pytest.fixture(scope="module")
def decoder(tmp_path_factory):
    return load_model(tm.write_hf_folder(tmp_path_factory.mktemp("moments") / "hf")).decoder()


def float64_moments(decoder, ids, window):
    """E[x x^T] of every layer's input, each window's rows summed in float64."""
    sums, counts = {}, {}
    mods = dict(decoder.linear_layers())

    def hook(name):
        def take(_mod, inp, _out):
            x = inp[0].detach().double().reshape(-1, inp[0].shape[-1])
            sums[name] = sums.get(name, 0) + x.t() @ x
            counts[name] = counts.get(name, 0) + x.shape[0]
        return take

    handles = [m.register_forward_hook(hook(n)) for n, m in mods.items()]
    with torch.no_grad():
        for s in range(0, len(ids), window):
            decoder.logits(torch.tensor(ids[s:s + window]))
    for h in handles:
        h.remove()
    return {n: sums[n] / counts[n] for n in sums}


def test_moments_match_float64_sums_and_give_ldlq_the_same_output_error(decoder):
    """Each window's product is summed in float32 (the running sum in float64): the moments stay within
    float32 rounding of float64 sums, and ldlq on either chooses states of the same expected output error."""
    g = torch.Generator().manual_seed(0)
    ids = torch.randint(decoder.cfg.vocab_size, (700,), generator=g).tolist()  # a short last window too
    got = input_second_moments(decoder_adapter(decoder), ids, 128)
    diag = input_second_moments(decoder_adapter(decoder), ids, 128, diagonal=True)
    want = float64_moments(decoder, ids, 128)
    assert sorted(got) == sorted(want) == sorted(n for n, _ in decoder.linear_layers())
    for name, H in want.items():
        assert float((got[name] - H).norm() / H.norm()) < 1e-6, name
        torch.testing.assert_close(diag[name], H.diagonal(), rtol=1e-6, atol=0)
    name = "layers.1.gate_proj"
    w, H = dict(decoder.linear_layers())[name].weight.detach().double(), want[name]

    def output_error(quantised):
        q, _ = quantised
        with torch.no_grad():
            dw = q(torch.eye(w.shape[1])).t().double() - w
        return float(((dw @ H) * dw).sum() / ((w @ H) * w).sum())

    errors = [output_error(quantize_linear(w.float(), 3, hessian=m[name], seed=1)) for m in (got, want)]
    assert errors[0] == pytest.approx(errors[1], rel=0.02), errors
    assert max(errors) < output_error(quantize_linear(w.float(), 3, seed=1)), errors
