"""The product above the batch limit (9 to hundreds of rows), through the fused linear layer.

Nothing the size of the matrix is made: the AVX-512 tiers decode each row
block once into a panel for all rows, the others multiply decompressed row
panels with torch's matrix product.  Checked against the decoded matrix:
exactly on one-hot rows, within fp32 rounding of a float64 reference on random
rows, and on one and two threads.
"""

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C, tier_params

# A one-element Hadamard block: the transforms leave every row as it is.
IDENTITY = torch.tensor([[0, 1, 0, 0]], dtype=torch.int32)


def layer(x, packed, m, k, wscale, packed2=None, inv_rs2=0.0):
    sv, su = torch.ones(k), torch.ones(m)
    if packed2 is None:
        return C.zeb_fused_linear_trellis_3inst_cpu(x, sv, su, packed, IDENTITY, IDENTITY, wscale, k, m, k, m)
    return C.zeb_fused_linear_trellis_3inst_rvq2_cpu(x, sv, su, packed, packed2, IDENTITY, IDENTITY, wscale,
                                                     inv_rs2, k, m, k, m)


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("R1,R2", [(2, None), (3, None), (4, None), (2, 1)])
def test_one_hot_rows_give_every_weight_exactly(tier, R1, R2):
    """Row c of the identity picks column c: y = fl(wscale * W^T), bit for bit, for every weight.

    2112 columns (a partial pass of the warp schedule) means 2112 rows: more
    than one pass of rows through the kernel.
    """
    rng = np.random.default_rng(R1 + 10 * (R2 or 0))
    m, k = 96, 2112
    p1 = ref.random_packed(rng, m, k, R1)
    W1 = ref.decompress(p1, m, k, R1)
    want = (W1.T * np.float32(0.75)).astype(np.float32)
    p2 = None
    if R2:
        p2 = ref.random_packed(rng, m, k, R2)
        W2 = ref.decompress(p2, m, k, R2)
        want = (want + (W2.T * np.float32(0.75 * 0.5)).astype(np.float32)).astype(np.float32)
    y = layer(torch.eye(k), torch.from_numpy(p1), m, k, 0.75, None if p2 is None else torch.from_numpy(p2), 0.5)
    np.testing.assert_array_equal(y.numpy(), want)


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("B", [9, 13, 31, 64, 257, 512])
def test_batches_match_the_float64_reference(tier, B):
    rng = np.random.default_rng(B)
    m, k, R = 576, 576, 3
    p = ref.random_packed(rng, m, k, R)
    W = ref.decompress(p, m, k, R).astype(np.float64)
    x = torch.randn(B, k, generator=torch.Generator().manual_seed(B))
    y = layer(x, torch.from_numpy(p), m, k, 0.5).numpy().astype(np.float64)
    want = 0.5 * x.double().numpy() @ W.T
    assert np.abs(y - want).max() <= 2e-6 * np.abs(want).max()


# Tiers with a wide kernel of their own; the others multiply decompressed row
# panels with torch's matrix product, whose bits may depend on its threads.
OWN_WIDE_KERNEL = ("avx512", "avx512fp16")


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
def test_one_and_two_threads(tier, threads):
    rng = np.random.default_rng(7)
    m, k = 192, 1088
    p = torch.from_numpy(ref.random_packed(rng, m, k, 4))
    x = torch.randn(37, k)
    threads(1)
    one = layer(x, p, m, k, 1.25)
    threads(2)
    two = layer(x, p, m, k, 1.25)
    if tier in OWN_WIDE_KERNEL:
        assert torch.equal(two, one)
    else:
        torch.testing.assert_close(two, one, rtol=0, atol=2e-6 * float(one.abs().max()))
