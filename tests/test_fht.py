"""Block-diagonal Walsh-Hadamard transform of rows (zeb_blockdiag_fht_cpu)."""

import re

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C, available_tiers, tier_params

fht = C.zeb_blockdiag_fht_cpu
META_MSG = re.escape("meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}")


def sylvester(n):
    """Unnormalised Sylvester Hadamard matrix built by the Kronecker recursion."""
    H = np.ones((1, 1))
    while H.shape[0] < n:
        H = np.block([[H, H], [H, -H]])
    return H


def table(blocks):
    return torch.from_numpy(ref.meta_table(blocks))


def expected(x, n, blocks):
    """float64 result: every block replaced by H x / sqrt(bs), everything else unchanged."""
    x = np.asarray(x, dtype=np.float64)
    T = np.eye(n)
    for o, b in blocks:
        T[o:o + b, o:o + b] = sylvester(b) / np.sqrt(b)
    return x @ T.T


def covered(n, blocks):
    mask = np.zeros(n, dtype=bool)
    for o, b in blocks:
        mask[o:o + b] = True
    return mask


def test_sylvester_matches_popcount_form():
    for n in (1, 2, 8, 64):
        np.testing.assert_array_equal(sylvester(n) / np.sqrt(n), ref.hadamard(n))


TABLES = [
    pytest.param(128, [(0, 128)], id="one-block"),
    pytest.param(128, [(0, 64), (64, 64)], id="two-halves"),
    pytest.param(96, [(0, 32), (64, 16)], id="gaps"),
    pytest.param(64, [(32, 32), (0, 2), (2, 4), (8, 8)], id="mixed-sizes-unordered"),
    pytest.param(8, [(0, 1), (3, 1), (4, 4)], id="size-1"),
    pytest.param(16, [], id="empty-table"),
    pytest.param(256, [(0, 256)], id="256"),
]


@pytest.mark.parametrize("rows", [0, 1, 5])
@pytest.mark.parametrize("n,blocks", TABLES)
def test_matches_explicit_hadamard(n, blocks, rows):
    x = torch.randn(rows, n, generator=torch.Generator().manual_seed(n + rows))
    y = fht(x, table(blocks))
    assert y.shape == (rows, n) and y.dtype == torch.float32
    want = expected(x.numpy(), n, blocks)
    scale = max(1.0, np.abs(want).max(initial=0.0))
    np.testing.assert_allclose(y.numpy(), want, rtol=0, atol=1e-6 * scale)
    # Elements that no block covers are copied bit for bit.
    keep = ~covered(n, blocks)
    assert torch.equal(y[:, keep], x[:, keep])


def test_two_halves_differ_from_one_block():
    x = torch.randn(2, 128, generator=torch.Generator().manual_seed(1))
    halves = fht(x, table([(0, 64), (64, 64)]))
    whole = fht(x, table([(0, 128)]))
    assert not torch.allclose(halves, whole, atol=1e-3)
    # Each half is the 64-point transform of that half alone.
    assert torch.equal(halves[:, 64:], fht(x[:, 64:].contiguous(), table([(0, 64)])))


@pytest.mark.parametrize("tier", tier_params(), indirect=True)
@pytest.mark.parametrize("bs", [1, 2, 4, 8, 16, 32, 64, 128, 256, 1024, 2048])
def test_butterfly_bits_on_sign_inputs(tier, bs):
    """On +-1 inputs every butterfly sum is an exact integer; then one division by fp32 sqrt(bs)."""
    rng = np.random.default_rng(bs)
    x = rng.choice([-1.0, 1.0], size=(3, bs)).astype(np.float32)
    sums = (x.astype(np.float64) @ sylvester(bs).T).astype(np.float32)
    want = sums / np.float32(np.sqrt(bs))  # fp32 division, the way a plain loop does it
    y = fht(torch.from_numpy(x), table([(0, bs)]))
    np.testing.assert_array_equal(y.numpy(), want)


def test_every_tier_gives_the_same_bits():
    """A tier may transform blocks in registers of its own width; every block size gives every tier's bits,
    on random inputs (whose butterfly sums round)."""
    sizes = [4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1]
    blocks, at = [], 0
    for bs in sizes:
        blocks.append((at, bs))
        at += bs
    x = torch.randn(3, at, generator=torch.Generator().manual_seed(11)) * torch.logspace(-3, 3, at)
    previous = C.zeb_cpu_active_isa()
    try:
        outs = {}
        for t in available_tiers():
            C.zeb_cpu_set_isa(t)
            outs[t] = fht(x, table(blocks))
    finally:
        C.zeb_cpu_set_isa(previous)
    first = outs["scalar"]
    for t, y in outs.items():
        assert torch.equal(y.view(torch.int32), first.view(torch.int32)), t
    np.testing.assert_allclose(first.double().numpy(), expected(x.numpy(), at, blocks), rtol=0,
                               atol=2e-6 * float(x.abs().max()) * 64)


@pytest.mark.parametrize("n,blocks", TABLES)
def test_applying_twice_returns_input(n, blocks):
    x = torch.randn(4, n, generator=torch.Generator().manual_seed(7))
    meta = table(blocks)
    torch.testing.assert_close(fht(fht(x, meta), meta), x, rtol=0, atol=2e-6)


def test_small_block_examples():
    r2, r8 = np.float32(np.sqrt(2.0)), np.float32(np.sqrt(8.0))
    a, b = np.float32(0.3), np.float32(-1.7)
    y = fht(torch.tensor([[a, b]]), table([(0, 2)])).numpy()[0]
    np.testing.assert_array_equal(y, [(a + b) / r2, (a - b) / r2])

    y = fht(torch.tensor([[1.0, 0, 0, 0]]), table([(0, 4)])).numpy()[0]
    np.testing.assert_array_equal(y, [0.5] * 4)

    y = fht(torch.tensor([[1.0] + [0.0] * 7]), table([(0, 8)])).numpy()[0]
    np.testing.assert_array_equal(y, [np.float32(1.0) / r8] * 8)

    y = fht(torch.tensor([[3.25, -2.0]]), table([(0, 1), (1, 1)]))
    assert torch.equal(y, torch.tensor([[3.25, -2.0]]))


def test_noncontiguous_input_and_table():
    base = torch.randn(64, 6, generator=torch.Generator().manual_seed(3))
    x = base.t()  # (6, 64), not contiguous
    blocks = [(0, 32), (32, 16)]
    meta = table(blocks).t().contiguous().t()  # same values, column-major storage
    assert not x.is_contiguous() and not meta.is_contiguous()
    y = fht(x, meta)
    assert torch.equal(y, fht(x.contiguous(), table(blocks)))


def test_rows_without_columns_return_at_once():
    """2^40 rows of no columns (an expanded view, no memory): an empty result, not a loop over every row."""
    x = torch.zeros(1, 1).expand(2 ** 40, 0)
    y = fht(x, torch.zeros(0, 4, dtype=torch.int32))
    assert y.shape == x.shape


def test_input_never_modified():
    x = torch.randn(3, 64, generator=torch.Generator().manual_seed(5))
    before = x.clone()
    y = fht(x, table([(0, 64)]))
    assert torch.equal(x, before) and y.data_ptr() != x.data_ptr()
    # The identity table still returns a fresh copy.
    y = fht(x, table([]))
    assert torch.equal(y, x) and y.data_ptr() != x.data_ptr()


def meta_rows(rows, dtype=torch.int32):
    return torch.tensor(rows, dtype=dtype)


X16 = torch.ones(2, 16)
GOOD = table([(0, 16)])

BAD = [
    # (x, meta, message regex)
    pytest.param(X16.half(), GOOD, re.escape("x must be a CPU fp32 tensor"), id="x-fp16"),
    pytest.param(X16.double(), GOOD, re.escape("x must be a CPU fp32 tensor"), id="x-fp64"),
    pytest.param(torch.ones(2, 16, device="meta"), GOOD, re.escape("x must be a CPU fp32 tensor"), id="x-not-cpu"),
    pytest.param(torch.ones(16), GOOD, re.escape("x must be (rows, n)"), id="x-1d"),
    pytest.param(torch.ones(2, 2, 16), GOOD, re.escape("x must be (rows, n)"), id="x-3d"),
    pytest.param(X16.half(), meta_rows([[0, 3, 0, 0]]), re.escape("x must be a CPU fp32 tensor"),
                 id="x-checked-first"),
    pytest.param(X16, GOOD.long(), META_MSG, id="meta-int64"),
    pytest.param(X16, GOOD.float(), META_MSG, id="meta-fp32"),
    pytest.param(X16, GOOD[:, :3].contiguous(), META_MSG, id="meta-3-columns"),
    pytest.param(X16, GOOD.reshape(-1), META_MSG, id="meta-1d"),
    pytest.param(X16, GOOD.reshape(1, 1, 4), META_MSG, id="meta-3d"),
    pytest.param(X16, torch.zeros(1, 4, dtype=torch.int32, device="meta"), META_MSG,
                 id="meta-not-cpu"),
    pytest.param(X16, meta_rows([[-1, 4, 2, 0]]),
                 re.escape("meta: block 0 (offset -1, size 4) does not fit in a row of 16 elements"),
                 id="negative-offset"),
    pytest.param(X16, meta_rows([[0, 4, 2, 0], [4, 3, 0, 0]]),
                 re.escape("meta: block 1 has size 3, which is not a power of two"), id="bs-3"),
    pytest.param(X16, meta_rows([[0, 0, 0, 0]]),
                 re.escape("meta: block 0 has size 0, which is not a power of two"), id="bs-0"),
    pytest.param(X16, meta_rows([[0, -4, 2, 0]]),
                 re.escape("meta: block 0 has size -4, which is not a power of two"), id="bs-negative"),
    pytest.param(X16, meta_rows([[0, 8, 3, 0], [8, 16, 4, 0]]),
                 re.escape("meta: block 1 (offset 8, size 16) does not fit in a row of 16 elements"),
                 id="past-row-end"),
    pytest.param(X16, meta_rows([[2**31 - 8, 16, 4, 0]]),
                 re.escape("meta: block 0 (offset 2147483640, size 16) does not fit in a row of 16 elements"),
                 id="offset-overflow"),
    pytest.param(torch.ones(0, 16), meta_rows([[0, 32, 5, 0]]),
                 re.escape("meta: block 0 (offset 0, size 32) does not fit in a row of 16 elements"), id="zero-rows"),
]


@pytest.mark.parametrize("x,meta,msg", BAD)
def test_refused(x, meta, msg):
    before = x.clone() if x.device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=f"^(?:{msg})$"):
        fht(x, meta)
    if before is not None:
        assert torch.equal(x, before)


def fht_float32(x):
    """The transform pass by pass in float32, each output one addition or subtraction, then / sqrt(n)."""
    x = np.array(x, dtype=np.float32)
    n = x.shape[-1]
    h = 1
    while h < n:
        y = x.reshape(*x.shape[:-1], n // (2 * h), 2, h)
        a, b = y[..., 0, :].copy(), y[..., 1, :].copy()
        y[..., 0, :], y[..., 1, :] = a + b, a - b
        h *= 2
    return x / np.float32(np.sqrt(np.float64(n)))


@pytest.mark.parametrize("n", [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192])
def test_bits_equal_the_pass_by_pass_float32_transform(n):
    """Every block size gives exactly the bits of the element-by-element passes, on random values."""
    x = torch.randn(3, n, generator=torch.Generator().manual_seed(n)) * 10
    y = fht(x, table([(0, n)]))
    np.testing.assert_array_equal(y.numpy(), fht_float32(x.numpy()))
