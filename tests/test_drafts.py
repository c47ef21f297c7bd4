"""Verification in batches: drafted tokens checked by the native step in one call.

Greedy output must be the plain greedy output, token for token and logit for logit (the rows of a step have
the bits of single-row steps); sampled output must keep its distribution (a chi-square test on a tiny model,
seeded, so the test is deterministic).
"""

import numpy as np
import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.generate import Runner
from zeb_trellis.models.sources import load_model
from zeb_trellis.models.draft_plan import Plan
from zeb_trellis.models.drafts import (CONTEXT_PRIOR, BothDrafts, ContextDrafts, ModelDrafts, accept, distribution,
                                      top_p_rows)

# The 0.1 % point of chi-square with 3 degrees of freedom.
CHI2_3_999 = 16.27


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    parts = load_model(tm.write_hf_folder(tmp_path_factory.mktemp("tiny") / "llama", "llama", True))
    dec = parts.decoder(head="int8")
    tm.quantize_decoder(dec, 3, progress=False)
    return parts, dec


def repetitive_prompt(parts):
    return parts.tokenizer.encode("the cat in the hat; the cat in the hat; the cat in the ")


def test_context_drafts_copy_what_followed_the_longest_match():
    """The tokens after the latest earlier occurrence of the longest matching suffix, all k of them (how many
    are verified is the plan's choice), with the match's length."""
    d = ContextDrafts(max_ngram=3)
    d.start([], 64)
    assert d.match([1, 2, 3, 4, 9, 2, 3], 3) == (2, [4, 9, 2])          # "2 3" was followed by 4 9 2
    assert d.match([1, 2, 3, 4, 9, 2, 3, 4, 1, 2, 3], 5) == (3, [4, 9, 2, 3, 4])  # "1 2 3", the longest
    d.start([], 64)
    assert d.match([7, 2, 3, 4, 8, 2, 3, 5, 6, 2, 3], 2) == (2, [5, 6])  # of two "2 3", the latest
    d.start([], 64)
    assert d.match([5, 6, 7], 4) == (0, []) and d.match([5, 6, 7, 5], 4) == (1, [6, 7, 5])
    assert [key for _, key in d.candidates([5, 6, 7, 5, 6], 2, Plan())] == [("context", 2, CONTEXT_PRIOR[2])] * 2


@pytest.mark.parametrize("source", ["context", "model"])
def test_greedy_output_is_plain_greedy_output(tiny, source):
    parts, dec = tiny
    ids = repetitive_prompt(parts)
    plain = Runner(dec, compile=False).generate(ids, 40, stop_ids=[], keep_logits=True)
    drafts = None
    if source == "model":
        draft = parts.decoder()   # the unquantised model drafts for the quantised one
        drafts = ModelDrafts(Runner(draft, compile=False))
    drafted = Runner(dec, compile=False).generate(ids, 40, stop_ids=[], keep_logits=True, speculate=5, drafts=drafts)
    assert drafted.ids == plain.ids
    assert all(torch.equal(a, b) for a, b in zip(drafted.logits, plain.logits))
    assert drafted.steps < len(drafted.ids) - 1, "no draft was ever accepted: the test would not test verification"


def test_stops_hold_with_drafts(tiny):
    """A draft that reaches an end token or the token budget ends the generation there."""
    parts, dec = tiny
    ids = repetitive_prompt(parts)
    plain = Runner(dec, compile=False).generate(ids, 30, stop_ids=[])
    for budget in (1, 2, 7, 13):
        assert Runner(dec, compile=False).generate(ids, budget, stop_ids=[], speculate=7).ids == plain.ids[:budget]
    stop_at = plain.ids[9]
    want = plain.ids[:plain.ids.index(stop_at) + 1]
    got = Runner(dec, compile=False).generate(ids, 30, stop_ids=[stop_at], speculate=7)
    assert got.ids == want and got.stop == "eos"
    # the cache's end: a prompt 10 positions short of the cache
    cache = len(ids) + 10
    short = Runner(dec, compile=False).generate(ids, 30, stop_ids=[], speculate=7, max_seq=cache)
    assert short.stop == "context" and short.ids == Runner(dec, compile=False).generate(
        ids, 30, stop_ids=[], max_seq=cache).ids == plain.ids[:11]


def test_accept_keeps_the_sampling_distribution():
    g = torch.Generator().manual_seed(0)
    logits = torch.tensor([2.0, 1.0, 0.5, 0.0, -1.0])
    p = distribution(logits, 1.0, 1.0).numpy()
    n = 20000
    counts = np.zeros(5)
    for _ in range(n):
        counts[accept(logits, 1, 1.0, 1.0, g)[0]] += 1
    chi2 = float(((counts - n * p) ** 2 / (n * p)).sum())
    assert chi2 < 18.47, (counts / n, p)   # 4 degrees of freedom, 0.1 %
    assert accept(logits, 0, 0.0, 1.0, g) == (0, True) and accept(logits, 3, 0.0, 1.0, g) == (0, False)


class OneDraft:
    """Proposes `token` after the context `after`, nothing otherwise."""

    def __init__(self, after, token):
        self.after, self.token = list(after), token

    def start(self, prompt, max_seq):
        pass

    def propose(self, context, k):
        return [self.token] if list(context) == self.after else []


def test_sampling_with_drafts_keeps_the_distribution_on_a_model(tiny):
    """The second token after a given first one, sampled with a draft that is turned down about half the time,
    against the model's own distribution."""
    parts, dec = tiny
    ids = parts.tokenizer.encode("the cat")
    runner = Runner(dec, compile=False)
    with torch.inference_mode():
        runner.prepare(64)
        p1 = distribution(runner.prefill(ids), 1.5, 1.0)
        first = int(torch.argmax(p1))
        p2 = distribution(runner.step(torch.tensor([[first]]), torch.tensor([len(ids)]))[0], 1.5, 1.0).numpy()
    order = np.argsort(-p2)
    draft = int(order[np.searchsorted(-np.sort(-p2).cumsum(), 0.5)])  # a token in the middle of the mass
    source = OneDraft(ids + [first], draft)
    seconds = []
    runner = Runner(dec, compile=False)
    for seed in range(3000):
        out = runner.generate(ids, 2, stop_ids=[], temperature=1.5, seed=seed, speculate=1, drafts=source).ids
        if out[0] == first:
            seconds.append(out[1])
    seconds = np.array(seconds)
    top = [t for t in order[:3] if t != draft][:2]
    cats = [seconds == draft, seconds == top[0], seconds == top[1]]
    observed = np.array([c.sum() for c in cats] + [len(seconds) - sum(c.sum() for c in cats)])
    probs = np.array([p2[draft], p2[top[0]], p2[top[1]]])
    expected = len(seconds) * np.append(probs, 1 - probs.sum())
    chi2 = float(((observed - expected) ** 2 / expected).sum())
    assert len(seconds) > 300 and chi2 < CHI2_3_999, (observed, expected)


@pytest.mark.parametrize("temperature", [5e-324, 2.2e-309, 1e-300, 1e-30])
def test_a_temperature_near_zero_is_greedy_not_nan(temperature):
    """Logits over a temperature this small overflow; the distribution is then the most likely token's."""
    from zeb_trellis.models.generate import sample

    logits = torch.tensor([0.5, 3.0, -2.0, 2.9])
    for top_p in (1.0, 0.5):
        p = distribution(logits, temperature, top_p)
        assert torch.equal(p, torch.tensor([0.0, 1.0, 0.0, 0.0], dtype=torch.float64)), p
    assert sample(logits, temperature, generator=torch.Generator().manual_seed(0)) == 1


def reference_top_p(p, top_p):
    """The smallest set of the likeliest tokens whose mass reaches top_p, from a full sort in NumPy."""
    order = np.argsort(-p, kind="stable")
    keep = np.cumsum(p[order]) - p[order] < top_p
    out = np.zeros_like(p)
    out[order[keep]] = p[order[keep]]
    return out / out.sum()


@pytest.mark.parametrize("top_p", [0.5, 0.95, 0.999])
def test_the_top_p_cut_is_that_of_a_full_sort(top_p):
    """Peaked rows (their mass within the few hundred likeliest tokens, which alone are sorted) and flat rows
    (not) of a vocabulary larger than those, one at a time and as a batch."""
    g = torch.Generator().manual_seed(0)
    logits = torch.randn(6, 3000, generator=g, dtype=torch.float64) * torch.tensor([8, 8, 0.1, 8, 0.5, 3.0])[:, None]
    probs = torch.softmax(logits, -1)
    batch = top_p_rows(probs, top_p)
    for row, p, cut in zip(logits, probs, batch):
        want = reference_top_p(p.numpy(), top_p)
        np.testing.assert_allclose(distribution(row, 1.0, top_p).numpy(), want, rtol=1e-12, atol=0)
        np.testing.assert_allclose((cut / cut.sum()).numpy(), want, rtol=1e-12, atol=0)
