"""Gradients through TrellisLinear (input, sv, su, bias) against a float64 layer built from the definitions and
against finite differences of the layer itself; the inference path is unchanged."""

import numpy as np
import pytest
import torch

import reference as ref
from zeb_trellis import TrellisLinear


def layer(R2=None, bias=False, seed=0, n=128, m=96):
    rng, g = np.random.default_rng(seed), torch.Generator().manual_seed(seed)
    meta_n = torch.from_numpy(ref.meta_table([(0, 64), (64, 32), (96, 32)]))
    meta_m = torch.from_numpy(ref.meta_table([(0, 64), (64, 32)]))
    lay = TrellisLinear.from_packed(
        torch.from_numpy(ref.random_packed(rng, m, n, 3)), torch.randn(n, generator=g), torch.randn(m, generator=g),
        0.05, blocks_n_meta=meta_n, blocks_m_meta=meta_m,
        trellis_packed2=None if R2 is None else torch.from_numpy(ref.random_packed(rng, m, n, R2)),
        inv_resid_scale2=0.0 if R2 is None else 0.3, bias=torch.randn(m, generator=g) if bias else None)
    return lay


def reference_layer(lay):
    """The layer as float64 torch operations on matrices from the definitions (decode, Sylvester blocks)."""
    n, m = lay.in_features, lay.out_features
    W = lay.wscale * ref.decompress(lay.trellis_packed.numpy(), m, n, lay.bits).astype(np.float64)
    if lay.trellis_packed2 is not None:
        R2 = lay.trellis_packed2.shape[1] // 16
        W = W + lay.wscale * lay.inv_resid_scale2 * ref.decompress(lay.trellis_packed2.numpy(), m, n, R2)
    Hn = torch.from_numpy(ref.blockdiag(n, lay.blocks_n_meta.numpy()))
    Hm = torch.from_numpy(ref.blockdiag(m, lay.blocks_m_meta.numpy()))
    W = torch.from_numpy(W)

    def forward(x, sv, su, bias):
        y = su * (((sv * x) @ Hn.T) @ W.T @ Hm.T)
        return y if bias is None else y + bias
    return forward


def loss_of(y, r):
    return (y * r).sum() + 0.5 * (y * y).sum()


@pytest.mark.parametrize("R2,bias", [(None, False), (2, True)])
def test_gradients_match_a_float64_layer_from_the_definitions(R2, bias):
    lay = layer(R2, bias)
    g = torch.Generator().manual_seed(1)
    x = torch.randn(7, lay.in_features, generator=g)
    r = torch.randn(7, lay.out_features, generator=g)
    params = [lay.sv, lay.su] + ([lay.bias] if bias else [])
    for p in params:
        p.requires_grad_(True)
    x32 = x.clone().requires_grad_(True)
    loss_of(lay(x32), r).backward()

    x64 = x.double().requires_grad_(True)
    p64 = [p.detach().double().requires_grad_(True) for p in params]
    fwd = reference_layer(lay)
    loss_of(fwd(x64, p64[0], p64[1], p64[2] if bias else None), r.double()).backward()
    for got, want in zip([x32.grad] + [p.grad for p in params], [x64.grad] + [p.grad for p in p64]):
        scale = float(want.abs().max())
        assert float((got.double() - want).abs().max()) <= 2e-5 * scale


@pytest.mark.parametrize("which", ["x", "sv", "su", "bias"])
def test_gradients_match_finite_differences(which):
    """Perturbing one of x, sv, su, bias leaves the output linear in the step, the loss quadratic: central
    differences of the fp32 layer are exact up to rounding."""
    lay = layer(2, bias=True, seed=3)
    g = torch.Generator().manual_seed(4)
    x = torch.randn(5, lay.in_features, generator=g)
    r = torch.randn(5, lay.out_features, generator=g)
    target = {"x": x, "sv": lay.sv, "su": lay.su, "bias": lay.bias}[which]
    target.requires_grad_(True)
    loss_of(lay(x), r).backward()
    grad = target.grad.clone()
    target.requires_grad_(False)
    base = target.detach().clone()
    for _ in range(3):
        d = torch.randn(base.shape, generator=g)
        eps = 1e-2 * float(base.norm()) / float(d.norm())
        with torch.no_grad():
            target.copy_(base + eps * d)
            up = float(loss_of(lay(x).double(), r.double()))
            target.copy_(base - eps * d)
            down = float(loss_of(lay(x).double(), r.double()))
            target.copy_(base)
        numeric = (up - down) / (2 * eps)
        analytic = float((grad * d).sum())
        assert abs(numeric - analytic) <= 1e-3 * (abs(analytic) + float(grad.norm() * d.norm()) * 1e-2)


def test_training_path_gives_the_inference_values_and_no_grad_is_the_plain_operator():
    lay = layer(None, bias=True)
    x = torch.randn(6, lay.in_features, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = lay(x)
    lay.su.requires_grad_(True)
    got = lay(x.bfloat16())
    assert got.dtype == torch.bfloat16 and got.requires_grad
    torch.testing.assert_close(got.float(), want, rtol=1e-2, atol=1e-2)
    got = lay(x)
    torch.testing.assert_close(got.detach(), want, rtol=1e-6, atol=1e-6)
    with torch.no_grad():
        assert not lay(x).requires_grad
    got.sum().backward()
    assert lay.su.grad is not None and lay.sv.grad is None and lay.bias.grad is None
