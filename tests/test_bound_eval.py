"""The stand-in for a code at the rate-distortion bound that scripts/bound_eval.py puts into the pipeline: its
squared error is the bound's, it is the bound's test channel (its error uncorrelated with what it gives), and
the error feedback steers it as it steers the trellis code."""

import importlib.util
import os

import pytest
import torch

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)


@pytest.fixture(scope="module")
def bound_eval():
    spec = importlib.util.spec_from_file_location("bound_eval", os.path.join(ROOT, "scripts", "bound_eval.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("bits", [2, 3, 4])
def test_the_error_is_the_bound_and_uncorrelated_with_the_values(bound_eval, bits):
    gen = torch.Generator().manual_seed(bits)
    w = torch.randn(192, 512, generator=gen, dtype=torch.float64)
    # no feedback with a white input moment: every weight meets the channel once
    q, _ = bound_eval.bound_linear(w, bits, seed=3, hessian=torch.eye(512, dtype=torch.float64), damp=0.0)
    w_hat = q.dequantize()
    e = w - w_hat
    assert float(e.pow(2).mean() / w.pow(2).mean()) == pytest.approx(2.0 ** (-2 * bits), rel=0.03)
    assert abs(float((e * w_hat).sum() / w_hat.pow(2).sum())) < 0.01
    assert torch.equal(q.weight, w_hat.float())


def test_feedback_lowers_the_output_error_below_the_weights_alone(bound_eval):
    gen = torch.Generator().manual_seed(7)
    w = torch.randn(128, 256, generator=gen, dtype=torch.float64)
    x = torch.randn(2048, 256, generator=gen, dtype=torch.float64) @ torch.randn(256, 256, generator=gen,
                                                                                 dtype=torch.float64)
    H = x.t() @ x / x.shape[0]

    def output_error(hessian):
        e = bound_eval.bound_linear(w, 3, seed=1, hessian=hessian, damp=0.01)[0].dequantize() - w
        return float(((e @ H) * e).sum())

    assert output_error(H) < 0.8 * output_error(torch.eye(256, dtype=torch.float64))
