"""Fine-tuning on a tiny decoder: what it moves, what it leaves alone, and fitted values put back."""

import pytest
import torch

import tiny_models as tm
from zeb_trellis.pipeline.finetune import continuous_parameters, finetune, own_copies
from zeb_trellis.models.decoder_adapter import decoder_adapter as A
from zeb_trellis.models.sources import load_model


def load_continuous(adapter, tensors, source="tensors"):
    """Puts fitted values (``continuous_parameters`` names -> tensors, as a fine-tuned model holds them)
    into the model, whose quantised layers must be those they were fitted for; checks names and shapes."""
    own = dict(continuous_parameters(adapter))
    if sorted(own) != sorted(tensors):
        raise ValueError(f"{source}: fitted values for other layers than this model's")
    for name, t in own.items():
        if tuple(tensors[name].shape) != tuple(t.shape) or not tensors[name].is_floating_point():
            raise ValueError(f"{source}: {name} has shape {tuple(tensors[name].shape)}, expected {tuple(t.shape)}")
    own_copies(adapter)
    with torch.no_grad():
        for name, t in continuous_parameters(adapter):
            t.copy_(tensors[name])


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return load_model(tm.write_hf_folder(tmp_path_factory.mktemp("hf"), arch="qwen2"))


def quantised(tiny):
    dec = tiny.decoder()
    tm.quantize_decoder(dec, 2, progress=False, seed=1)
    return dec


def test_finetuning_moves_scales_biases_and_norms_and_nothing_else(tiny):
    reference, model = tiny.decoder(), quantised(tiny)
    ids = torch.randint(0, reference.cfg.vocab_size, (384,), generator=torch.Generator().manual_seed(0)).tolist()
    def tensors(m):
        return {k: v.clone() for k, v in m.state_dict().items() if isinstance(v, torch.Tensor)}
    fixed, ref_state = tensors(model), tensors(reference)
    names = [n for n, _ in continuous_parameters(A(model))]
    assert sum(n.endswith(".bias") for n in names) == 6  # q, k and v of both layers (Qwen2)
    report = finetune(A(model), A(reference), ids, window=64, steps=12, lr=5e-3, progress=False)
    assert report.kl_after < report.kl_before and len(report.losses) == 12
    moved = {k for k, v in tensors(model).items() if not torch.equal(v, fixed[k])}
    assert moved and moved <= set(names), moved - set(names)
    assert all(torch.equal(v, ref_state[k]) for k, v in tensors(reference).items())
    assert not any(t.requires_grad for _, t in continuous_parameters(A(model)))
    # the values put into another model quantised the same way give the same logits
    again = quantised(tiny)
    load_continuous(A(again), {n: t.clone() for n, t in continuous_parameters(A(model))})
    ids_t = torch.tensor(ids[:50])
    got, want = again.logits(ids_t), model.logits(ids_t)
    assert torch.equal(got, want), (got - want).abs().max()
    with pytest.raises(ValueError, match="other layers"):
        load_continuous(A(again), {n: t for n, t in continuous_parameters(A(model)) if "layers.0." not in n})
    with pytest.raises(ValueError, match="has shape"):
        load_continuous(A(again), {n: t[:1] for n, t in continuous_parameters(A(model))})


def test_finetune_refuses_bad_settings(tiny):
    reference, model = tiny.decoder(), quantised(tiny)
    for kwargs in ({"steps": -1}, {"lr": 0.0}, {"window": 1}):
        with pytest.raises(ValueError, match="finetune: need"):
            finetune(A(model), A(reference), list(range(100)), progress=False, **kwargs)
    with pytest.raises(ValueError, match="at least 2 calibration tokens"):
        finetune(A(model), A(reference), [5], progress=False)


def test_shared_reference_distributions_are_computed_once_and_change_nothing(tiny):
    reference = tiny.decoder()
    ids = torch.randint(0, reference.cfg.vocab_size, (256,), generator=torch.Generator().manual_seed(2)).tolist()
    calls = []
    plain_logits = reference.fresh_logits
    reference.fresh_logits = lambda x: calls.append(1) or plain_logits(x)
    alone, shared_a, shared_b = quantised(tiny), quantised(tiny), quantised(tiny)
    finetune(A(alone), A(reference), ids, window=64, steps=6, lr=5e-3, progress=False)
    n_windows = len(calls)
    targets = {}
    finetune(A(shared_a), A(reference), ids, window=64, steps=6, lr=5e-3, progress=False, targets=targets)
    finetune(A(shared_b), A(reference), ids, window=64, steps=6, lr=5e-3, progress=False, targets=targets)
    assert len(calls) == 2 * n_windows and len(targets) == n_windows
    for m in (shared_a, shared_b):
        for (name, got), (_, want) in zip(continuous_parameters(A(m)), continuous_parameters(A(alone))):
            assert torch.equal(got, want), name


def test_one_step_moves_each_scale_by_at_most_lr_of_itself(tiny):
    """Adam's first step is lr times the gradient's sign: scales (sv, su, norm weights) move by at most lr of
    their own value, biases by at most lr of their root mean square, however small the values are."""
    reference, model = tiny.decoder(), quantised(tiny)
    with torch.no_grad():
        model.layers[0].attn_norm.weight.mul_(1e-3)  # a norm a thousand times smaller moves as little, relatively
    before = {n: t.clone() for n, t in continuous_parameters(A(model))}
    ids = torch.randint(0, reference.cfg.vocab_size, (128,), generator=torch.Generator().manual_seed(3)).tolist()
    lr = 0.01
    finetune(A(model), A(reference), ids, window=64, steps=1, lr=lr, progress=False)
    for name, t in continuous_parameters(A(model)):
        b = before[name]
        if name.endswith(".bias"):
            assert (t - b).abs().max() <= lr * b.pow(2).mean().sqrt() * (1 + 1e-5), name
        else:
            assert ((t - b).abs() <= lr * b.abs() * (1 + 1e-5)).all(), name


def test_the_values_kept_are_the_best_on_held_out_windows(tiny):
    """Windows kept out of training score every check; the run ends with the values of the best check (its
    starting values when training only makes them worse, here with a step size far too large).  A check worse
    than the best sends the run back to the best values at half the rate."""
    from zeb_trellis.pipeline.finetune import _kl, _windows

    reference = tiny.decoder()
    ids = torch.randint(0, reference.cfg.vocab_size, (1024,), generator=torch.Generator().manual_seed(4)).tolist()
    reports = {}
    for lr, steps in ((5e-3, 16), (0.5, 8), (0.5, 1)):
        model = quantised(tiny)
        start = {n: t.clone() for n, t in continuous_parameters(A(model))}
        report = reports[lr, steps] = finetune(A(model), A(reference), ids, window=64, steps=steps, lr=lr, progress=False)
        assert len(report.held_out) == 1 + min(steps, 8) and report.kl_before == report.held_out[0]
        every = -(-steps // 8)
        assert report.kl_after == min(report.held_out) == report.held_out[report.best_step // every]
        if report.best_step == 0:
            assert all(torch.equal(t, start[n]) for n, t in continuous_parameters(A(model)))
        # the model holds the kept values: its KL on the two held-out windows (16 windows, an eighth) is kl_after
        windows = _windows(ids, 64)
        kls = []
        for w in windows:
            lp = torch.log_softmax(reference.logits(w).double(), dim=-1)
            neg_entropy = float((lp.exp() * lp).sum()) / w.numel()
            kls.append(float(_kl(model.logits(w), lp.exp().half(), neg_entropy)))
        assert any(abs(a + b - 2 * report.kl_after) < 1e-5 for a in kls for b in kls), (kls, report.kl_after)
    # one step at lr 0.5 only harms and is undone; over 8 steps the rate halves after each harmful stretch until
    # one helps
    assert reports[0.5, 1].best_step == 0 and reports[0.5, 1].held_out[1] > reports[0.5, 1].kl_before
    bad = reports[0.5, 8]
    assert bad.held_out[1] > bad.kl_before and bad.kl_after < bad.kl_before, bad.held_out
