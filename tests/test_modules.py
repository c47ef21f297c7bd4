"""The Python API: TrellisLinear, TrellisMoE (shapes, dtypes, state dicts, sharding, torch.compile), the tier
controls and the typing marker."""

import functools
import os

import numpy as np
import pytest
import torch

import reference as ref
import zeb_trellis
from conftest import C
from zeb_trellis import TrellisLinear, TrellisMoE, hadamard_blocks

# opcheck and torch.compile call a deprecated torch.jit decorator internally.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:torch.jit._script")


def packed(rng, m, k, R):
    return torch.from_numpy(ref.random_packed(rng, m, k, R))


def signs(g, *shape):
    return torch.randint(0, 2, shape, generator=g).float() * 2 - 1


@functools.lru_cache(maxsize=None)
def linear(n=128, m=128, R=3, R2=None, seed=0):
    rng, g = np.random.default_rng(seed), torch.Generator().manual_seed(seed)
    meta_m = torch.from_numpy(ref.meta_table([(0, 32), (32, 32), (64, 32), (96, 16), (112, 16)]))
    return TrellisLinear.from_packed(packed(rng, m, n, R), signs(g, n), signs(g, m), 0.05, blocks_m_meta=meta_m,
                                     trellis_packed2=None if R2 is None else packed(rng, m, n, R2),
                                     inv_resid_scale2=0.0 if R2 is None else 0.5)


@functools.lru_cache(maxsize=None)
def moe(E=4, hidden=128, inter=64, seed=0, activation="silu"):
    rng, g = np.random.default_rng(seed), torch.Generator().manual_seed(seed)
    return TrellisMoE.from_packed(
        torch.stack([packed(rng, 2 * inter, hidden, 2) for _ in range(E)]), signs(g, E, 2 * inter), signs(g, hidden),
        torch.rand(E, generator=g) * 0.05 + 0.05,
        torch.stack([packed(rng, hidden, inter, 4) for _ in range(E)]), signs(g, E, hidden), signs(g, inter),
        torch.rand(E, generator=g) * 0.05 + 0.05, activation=activation)


def routing(shape, E, topk=2, seed=1):
    g = torch.Generator().manual_seed(seed)
    ids = torch.stack([torch.randperm(E, generator=g)[:topk] for _ in range(int(np.prod(shape)))])
    return ids.reshape(*shape, topk), torch.rand(*shape, topk, generator=g)


@pytest.mark.parametrize("R2", [None, 1], ids=["one-stage", "two-stage"])
@pytest.mark.parametrize("lead", [(), (1,), (2, 3), (3, 4)], ids=["vector", "B1", "B6", "B12"])
def test_linear_matches_reference_for_any_leading_dims(lead, R2):
    layer = linear(R2=R2)
    x = torch.randn(*lead, 128, generator=torch.Generator().manual_seed(len(lead)))
    y = layer(x)
    assert y.shape == (*lead, 128) and y.dtype == torch.float32
    W = lambda p: ref.decompress(p.numpy(), 128, 128, p.shape[1] // 16)
    want = ref.fused_linear(x.reshape(-1, 128).numpy(), layer.sv.numpy(), layer.su.numpy(), W(layer.trellis_packed),
                            layer.blocks_n_meta.numpy(), layer.blocks_m_meta.numpy(), layer.wscale,
                            W2=None if R2 is None else W(layer.trellis_packed2), inv_rs2=layer.inv_resid_scale2)
    torch.testing.assert_close(y.reshape(-1, 128).double(), torch.from_numpy(want), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_linear_keeps_the_input_dtype_and_takes_empty_batches(dtype):
    layer = linear()
    x = torch.randn(5, 128)
    assert torch.equal(layer(x.to(dtype)), layer(x.to(dtype).float()).to(dtype))
    assert layer(torch.empty(0, 4, 128, dtype=dtype)).shape == (0, 4, 128)


def test_state_dict_round_trip_keeps_scales_and_second_stage():
    src = linear(R2=2)
    dst = TrellisLinear(128, 128, 3, residual_bits=2)
    dst.load_state_dict(src.state_dict())
    assert (dst.wscale, dst.inv_resid_scale2) == (src.wscale, src.inv_resid_scale2)
    x = torch.randn(3, 128)
    assert torch.equal(dst(x), src(x))
    m2 = TrellisMoE(4, 128, 64, 2, w2_bits=4)
    m2.load_state_dict(moe().state_dict())
    ids, wts = routing((3,), 4)
    assert torch.equal(m2(x, ids, wts), moe()(x, ids, wts))


@pytest.mark.parametrize("defer", [False, True], ids=["local-transform", "deferred-transform"])
@pytest.mark.parametrize("world", [2, 4])
def test_row_shards_concatenate_to_the_layer(world, defer):
    layer = linear(R2=1)
    x = torch.randn(3, 128)
    y = torch.cat([layer.shard_rows(r, world, defer_output_transform=defer)(x) for r in range(world)], -1)
    torch.testing.assert_close(layer.output_transform(y) if defer else y, layer(x), rtol=0, atol=1e-6)
    if defer:  # also for an output transform that spans every shard
        full = TrellisLinear.from_packed(layer.trellis_packed, layer.sv, layer.su, layer.wscale)
        y = torch.cat([full.shard_rows(r, world, defer_output_transform=True)(x) for r in range(world)], -1)
        torch.testing.assert_close(full.output_transform(y), full(x), rtol=0, atol=1e-6)


@pytest.mark.parametrize("world", [2, 4])
def test_expert_shards_sum_to_the_block(world):
    block = moe()
    x = torch.randn(2, 3, 128)
    ids, wts = routing((2, 3), 4)
    shards = [block.shard(r, world) for r in range(world)]
    assert [s.first_expert for s in shards] == [r * 4 // world for r in range(world)]
    torch.testing.assert_close(sum(s(x, ids, wts) for s in shards), block(x, ids, wts), rtol=0, atol=1e-6)


@pytest.mark.parametrize("activation", ["silu", "gelu_tanh", "relu2"])
def test_moe_is_the_operator_over_flattened_tokens(activation):
    block = moe(activation=activation)
    x = torch.randn(2, 3, 128)
    ids, wts = routing((2, 3), 4)
    y = block(x.bfloat16(), ids, wts)
    assert y.shape == (2, 3, 128) and y.dtype == torch.bfloat16
    b = block
    direct = C.zeb_fused_moe_trellis_3inst_cpu(
        x.reshape(6, 128), ids.reshape(6, 2), wts.reshape(6, 2), b.w13_trellis_packed, b.w13_SU, b.w13_SV,
        b.w13_Wscale, b.w2_trellis_packed, b.w2_SU, b.w2_SV, b.w2_Wscale, 128, 64, 128, b.blocks_n_w13_meta,
        b.blocks_m_w13_meta, b.blocks_n_w2_meta, b.blocks_m_w2_meta, zeb_trellis.ACTIVATIONS[activation])
    assert torch.equal(block(x, ids, wts), direct.reshape(2, 3, 128))


def test_compiled_model_matches_eager():
    lin, block = linear(), moe()

    def model(x, ids, wts):
        return block(lin(x), ids, wts)

    x = torch.randn(2, 3, 128)
    ids, wts = routing((2, 3), 4)
    torch._dynamo.reset()
    compiled = torch.compile(model, fullgraph=True)
    torch.testing.assert_close(compiled(x, ids, wts), model(x, ids, wts), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("build, message", [
    (lambda: TrellisLinear(100, 128), "multiple of 64"),
    (lambda: TrellisLinear(128, 48), "multiple of 32"),
    (lambda: TrellisLinear(128, 64, bits=1), "bits must be 2..4"),
    (lambda: TrellisLinear(128, 64, residual_bits=1, inv_resid_scale2=0.0), "second stage needs both"),
    (lambda: TrellisLinear.from_packed(torch.zeros(32, 32, dtype=torch.int16), torch.ones(128), torch.ones(64), 1.0,
                                       blocks_m_meta=hadamard_blocks(128)), "not a power of two inside 64"),
    (lambda: TrellisLinear.from_packed(torch.zeros(31, 32, dtype=torch.int16), torch.ones(128), torch.ones(64), 1.0),
     r"expected int16 \(32, 16\*R\)"),
    (lambda: linear().shard_rows(0, 3), "do not split into 3"),
    (lambda: TrellisLinear(128, 128).shard_rows(1, 2), "crosses the boundary"),
    (lambda: linear()(torch.randn(4, 64)), r"expected input \(\.\.\., 128\)"),
    (lambda: TrellisMoE(4, 128, 64, activation="gelu"), "activation must be one of"),
    (lambda: moe().shard(0, 3), "do not split evenly"),
    (lambda: moe()(torch.randn(3, 128), *routing((2,), 4)), "same leading dims"),
], ids=["in-width", "out-width", "bits", "half-stage", "meta", "tiles", "shard-rows", "shard-block", "input-width",
        "activation", "shard-experts", "routing-rows"])
def test_bad_configurations_are_value_errors(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_hadamard_blocks_cover_the_width():
    assert hadamard_blocks(14336).tolist() == [[0, 8192, 13, 0], [8192, 4096, 12, 0], [12288, 2048, 11, 0]]
    assert hadamard_blocks(4096).dtype == torch.int32


def test_tier_controls(tier_restore):
    assert zeb_trellis.isa_available("scalar") and not zeb_trellis.isa_available("auto")
    assert zeb_trellis.available_isas() == [t for t in zeb_trellis.TIERS if C.zeb_cpu_isa_available(t)]
    zeb_trellis.set_isa("scalar")
    assert zeb_trellis.active_isa() == C.zeb_cpu_active_isa() == "scalar"
    zeb_trellis.set_decode_variant("lut")
    with pytest.raises(RuntimeError, match="unknown decode variant: LUT"):
        zeb_trellis.set_decode_variant("LUT")
    assert zeb_trellis.kernel_supported(32, 64) and not zeb_trellis.kernel_supported(48, 64)
    assert not any(zeb_trellis.kernel_supported(*mk) for mk in ((2 ** 64, 64), (32, 10 ** 300), (-32, 64)))


@pytest.fixture
def tier_restore():
    previous = C.zeb_cpu_active_isa()
    yield
    C.zeb_cpu_set_isa(previous)
    C.zeb_cpu_set_decode_variant("auto")


def test_package_is_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(zeb_trellis.__file__), "py.typed"))
