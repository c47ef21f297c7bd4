"""The bit budget: measured sensitivity against the KL rise it predicts, and the allocation of bits."""

import itertools

import numpy as np
import pytest
import torch

import tiny_models as tm
from sensitivity import sensitivity
from zeb_trellis.pipeline.budget import allocate_bits, bits_per_weight, stored_bits
from zeb_trellis.quant import REL_ERROR
from zeb_trellis.models.decoder_adapter import decoder_adapter as A
from zeb_trellis.models.sources import load_model


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return load_model(tm.write_hf_folder(tmp_path_factory.mktemp("hf")))


def test_sensitivity_predicts_the_kl_rise_of_white_weight_noise(tiny):
    """Noise of relative power e on one projection's weights raises the KL by about e * sensitivity."""
    ref = tiny.decoder()
    g = torch.Generator().manual_seed(0)
    ids = torch.randint(0, ref.cfg.vocab_size, (512,), generator=g).tolist()
    sens = sensitivity(A(ref), ids, window=128)
    e, predicted, measured = 0.05, [], []
    for name, _ in ref.linear_layers():
        rises = []
        for _ in range(3):
            noisy = tiny.decoder()
            lin = dict(noisy.linear_layers())[name]
            w = lin.weight.detach()
            lin.weight = torch.nn.Parameter(w + torch.randn(w.shape, generator=g) * (e * w.pow(2).mean()).sqrt(),
                                            requires_grad=False)
            rises.append(tm.mean_kl(ref, noisy, ids))
        predicted.append(e * sens[name])
        measured.append(float(np.mean(rises)))
    ratio = np.array(measured) / np.array(predicted)
    # measured: 0.58 .. 2.7 (one sampled token per position, three noise draws), median 1.1
    assert ratio.min() > 1 / 3 and ratio.max() < 3 and 0.7 < np.median(ratio) < 1.4, ratio
    corr = np.corrcoef(np.log(predicted), np.log(measured))[0, 1]
    assert corr > 0.75, corr  # measured: 0.87


SHAPES = {f"layers.{i}.{p}": s for i in range(3)
          for p, s in (("q_proj", (576, 576)), ("k_proj", (192, 576)), ("gate_proj", (1536, 576)),
                       ("down_proj", (576, 1536)))}


def expected_rise(bits, sens):
    return sum(REL_ERROR[bits[n]] * sens[n] for n in bits)


@pytest.mark.parametrize("budget", [2.09, 2.5, 3.0, 3.37, 3.999, 5.0])
def test_allocation_meets_the_budget_exactly(budget):
    g = torch.Generator().manual_seed(int(budget * 1000))
    sens = {n: float(v) for n, v in zip(SHAPES, torch.rand(len(SHAPES), generator=g).pow(3) * 10)}
    bits = allocate_bits(SHAPES, sens, budget)
    used = bits_per_weight(SHAPES, bits)
    assert used <= budget
    left = budget * sum(m * k for m, k in SHAPES.values()) - sum(stored_bits(m, k, bits[n])
                                                               for n, (m, k) in SHAPES.items())
    # no single upgrade fits in what is left
    assert all(bits[n] == 4 or m * k > left for n, (m, k) in SHAPES.items())
    if budget >= bits_per_weight(SHAPES, {n: 4 for n in SHAPES}):
        assert set(bits.values()) == {4}
    # a more sensitive projection of the same shape never gets fewer bits
    for a, b in itertools.permutations(SHAPES, 2):
        if SHAPES[a] == SHAPES[b] and sens[a] > sens[b]:
            assert bits[a] >= bits[b]


def test_allocation_is_optimal_for_projections_of_one_shape():
    shapes = {f"p{i}": (512, 512) for i in range(6)}
    g = torch.Generator().manual_seed(5)
    sens = {n: float(v) for n, v in zip(shapes, torch.rand(6, generator=g) * 3)}
    for budget in (2.5, 2.9, 3.6):
        bits = allocate_bits(shapes, sens, budget)
        best = min(expected_rise(dict(zip(shapes, c)), sens) for c in itertools.product((2, 3, 4), repeat=6)
                   if bits_per_weight(shapes, dict(zip(shapes, c))) <= budget)
        assert expected_rise(bits, sens) == pytest.approx(best)


def test_projections_held_together_take_one_width():
    """Groups (the experts of one fused kind) are upgraded as one: every group ends at one width, and with every
    unit of one size the allocation is the best over the units' widths that meets the budget."""
    groups = [[f"a{e}" for e in range(4)], [f"b{e}" for e in range(2)]]
    shapes = {**{n: (128, 128) for n in groups[0]}, **{n: (256, 128) for n in groups[1]},
              "c": (256, 256), "d": (256, 256)}
    units = groups + [["c"], ["d"]]
    g = torch.Generator().manual_seed(7)
    sens = {n: float(v) for n, v in zip(shapes, torch.rand(len(shapes), generator=g).pow(2) * 5)}
    least = bits_per_weight(shapes, {n: 2 for n in shapes})
    for budget in (least + 0.3, least + 0.8, least + 1.4, least + 1.9):
        bits = allocate_bits(shapes, sens, budget, together=groups)
        assert all(len({bits[n] for n in group}) == 1 for group in groups), bits
        assert bits_per_weight(shapes, bits) <= budget
        best = min(expected_rise(b, sens) for c in itertools.product((2, 3, 4), repeat=len(units))
                   for b in [{n: r for unit, r in zip(units, c) for n in unit}]
                   if bits_per_weight(shapes, b) <= budget)
        assert expected_rise(bits, sens) == pytest.approx(best), budget


def test_a_budget_below_two_bit_projections_is_refused():
    least = bits_per_weight(SHAPES, {n: 2 for n in SHAPES})
    assert 2.0 < least < 2.1
    with pytest.raises(ValueError, match="below the 2.0"):
        allocate_bits(SHAPES, {n: 1.0 for n in SHAPES}, 2.0)


def test_a_budget_through_the_pipeline_is_kept_in_the_saved_folder(tiny, tmp_path):
    from zeb_trellis.models.sources import read_saved, save_model
    from zeb_trellis.formats.folder import quantization_config

    dec = tiny.decoder()
    ids = torch.randint(0, dec.cfg.vocab_size, (512,), generator=torch.Generator().manual_seed(4)).tolist()
    shapes = {n: (m.out_features, m.in_features) for n, m in dec.linear_layers()}
    result = tm.quantize_decoder(dec, 3.5, ids=ids, window=128, progress=False)
    assert set(result.bits.values()) > {3} and result.bits_per_weight <= 3.5
    assert result.bits == {n: m.bits for n, m in dec.linear_layers()}
    assert result.bits_per_weight == pytest.approx(bits_per_weight(shapes, result.bits))
    saved = read_saved(save_model(tmp_path / "q", dec, tiny.tokenizer, quantization_config(result.bits, budget=3.5)))
    assert {n: m.bits for n, m in saved.modules.items()} == result.bits
    with pytest.raises(ValueError, match="calibration text"):
        tm.quantize_decoder(tiny.decoder(), 3.5, progress=False)


def test_second_stages_are_counted_and_saved(tiny, tmp_path):
    """A second stage on every layer: its bits counted in what the pipeline reports, and a folder saved
    without the pipeline's config (the folder's own records each layer's stages) reads back whole."""
    from zeb_trellis.models.sources import read_saved, save_model

    dec = tiny.decoder()
    shapes = {n: (m.out_features, m.in_features) for n, m in dec.linear_layers()}
    result = tm.quantize_decoder(dec, 3, residual_bits=1, progress=False)
    one_stage = bits_per_weight(shapes, result.bits)
    assert result.bits_per_weight == pytest.approx(
        one_stage + 1 + 32 * len(shapes) / sum(m * k for m, k in shapes.values()))
    saved = read_saved(save_model(tmp_path / "q", dec, tiny.tokenizer))
    assert {m.residual_bits for m in saved.modules.values()} == {1}
    ids = torch.arange(40) % dec.cfg.vocab_size
    assert torch.equal(saved.decoder().logits(ids), dec.logits(ids))


def test_calibrated_modes_weigh_output_channels_unless_told_not_to(tiny):
    """ldlq scales each layer's output channels by their measured Fisher information (its output sign vector
    is no longer +-1); with weigh_outputs=False it stays +-1."""
    ids = torch.randint(0, tiny.cfg.vocab_size, (512,), generator=torch.Generator().manual_seed(5)).tolist()
    for weigh in (True, False):
        dec = tiny.decoder()
        tm.quantize_decoder(dec, 3, ids=ids, mode="ldlq", window=128, progress=False, weigh_outputs=weigh)
        signs_only = [bool((m.su.abs() == 1).all()) for _, m in dec.linear_layers()]
        assert signs_only == [not weigh] * len(signs_only)
