"""Verification in batches: drafted tokens checked by the native step in one call.

Greedy output must be the plain greedy output, token for token and logit for logit (the rows of a step have
the bits of single-row steps); sampled output must keep its distribution (a chi-square test on a tiny model,
seeded, so the test is deterministic).
"""

import time
from itertools import islice

import numpy as np
import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.generate import Runner
from zeb_trellis.models.sources import load_model
from zeb_trellis.models.draft_plan import KIND_PRIOR, ROW_SHARE, Plan
from zeb_trellis.models.drafts import (CONTEXT_PRIOR, BothDrafts, ContextDrafts, ModelDrafts, accept, distribution,
                                      sample_top_p_rows, top_p_rows)

# The 0.1 % points of chi-square with 3 and 19 degrees of freedom.
CHI2_3_999 = 16.27
CHI2_19_999 = 43.82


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


def noisy_draft(parts, noise):
    """A draft of the same vocabulary: the model's own weights with noise, quantised at R = 2 (it agrees with
    the model sometimes)."""
    draft = parts.decoder(head="int8")
    g = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for _, lin in draft.linear_layers():
            lin.weight.add_(torch.randn(lin.weight.shape, generator=g) * noise * lin.weight.std())
    tm.quantize_decoder(draft, 2, progress=False)
    return draft


@pytest.fixture(scope="module")
def tiny_draft(tiny):
    return noisy_draft(tiny[0], 0.3)


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """A model whose text varies (an untied head: its logits are not peaked) quantised at R = 3, and its noisy
    draft."""
    parts = load_model(tm.write_hf_folder(tmp_path_factory.mktemp("pair") / "llama", "llama", False))
    main = parts.decoder(head="int8")
    tm.quantize_decoder(main, 3, progress=False)
    return parts, main, noisy_draft(parts, 0.3)


def draft_source(kind, draft):
    if kind == "context":
        return None
    model = ModelDrafts(Runner(draft, compile=False))
    return model if kind == "model" else BothDrafts(model)


@pytest.mark.parametrize("source", ["context", "model", "both"])
def test_greedy_output_is_plain_greedy_output(tiny, tiny_draft, pair, source):
    """A model that repeats itself on a repetitive prompt (the context's drafts accepted), and one whose text
    varies (the draft model's needed)."""
    for (parts, dec, draft), ids in (((*tiny, tiny_draft), repetitive_prompt(tiny[0])),
                                     (pair, pair[0].tokenizer.encode("a tin hat"))):
        plain = Runner(dec, compile=False).generate(ids, 40, stop_ids=[], keep_logits=True)
        drafts = draft_source(source, draft)
        runner = Runner(dec, compile=False)
        for eager in (False, True):
            # as many drafts as the measured costs pay for (which depend on this machine's timings); then every
            # draft, each worth taking at a rate of 0 tokens a second, so that drafts are surely verified
            if eager:
                runner.plan.rate = lambda: 0.0
            drafted = runner.generate(ids, 40, stop_ids=[], keep_logits=True, speculate=5, drafts=drafts)
            assert drafted.ids == plain.ids
            assert all(torch.equal(a, b) for a, b in zip(drafted.logits, plain.logits))
        if source != "context":
            model = drafts if source == "model" else drafts.model
            assert model.runner.native_step() is not None, "the draft would not run on its native step"
        if source != "context" or parts is tiny[0]:   # (the varied text seldom repeats itself)
            assert drafted.steps < len(drafted.ids) - 1, "no draft was ever accepted: verification is not tested"
        kinds = {key[0] for key in runner.plan.tries}
        assert kinds == {"context"} if source == "context" else kinds >= {"model"}


class Recorder:
    """A draft model's source that keeps every context it drafted after and the drafts it made there."""

    def __init__(self, model):
        self.model, self.seen = model, []

    def start(self, prompt, max_seq):
        self.model.start(prompt, max_seq)

    def candidates(self, context, k, plan):
        made = []
        self.seen.append((list(context), made))
        for t, key in self.model.candidates(context, k, plan):
            made.append(t)
            yield t, key


def test_the_draft_cache_holds_only_accepted_tokens_after_a_step(pair):
    """After steps that turned drafts down, the draft model drafts what a fresh draft model reading the whole
    context at once drafts: the positions past the accepted prefix were written over, not read."""
    parts, dec, tiny_draft = pair
    ids = parts.tokenizer.encode("a tin hat in the tent; the cat ")
    rec = Recorder(ModelDrafts(Runner(tiny_draft, compile=False)))
    runner = Runner(dec, compile=False)
    runner.plan.rate = lambda: 0.0   # every draft verified, whatever this machine's timings
    runner.generate(ids, 48, stop_ids=[], speculate=4, drafts=rec)
    turned_down = [i for i, (ctx, made) in enumerate(rec.seen[:-1])
                   if made and rec.seen[i + 1][0][:len(ctx) + len(made)] != ctx + made]
    assert turned_down, "no draft was turned down: the test would not test the roll-back"
    fresh = ModelDrafts(Runner(tiny_draft, compile=False))
    for ctx, made in rec.seen:
        fresh.start(ctx, len(ctx) + 8)
        assert [t for t, _ in islice(fresh.candidates(ctx, len(made), Plan()), len(made))] == made, ctx
    # and the cache itself: each layer's keys up to the context the last step drafted after
    ctx, _ = rec.seen[-1]
    rolled = [b.cache.k[..., :len(ctx) - 1, :].clone() for b in tiny_draft.layers]
    fresh.start(ctx, runner.decoder.max_seq)
    list(fresh.candidates(ctx, 1, Plan()))
    for a, b in zip(rolled, (b.cache.k[..., :len(ctx) - 1, :] for b in tiny_draft.layers)):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-5)


def expected_best(alphas, cost, rate):
    """The k maximising 1 + sum over j <= k of prod(alphas[:j]) - rate * cost(k + 1), by brute force."""
    values = [1 + np.cumprod(alphas[:k]).sum() - rate * cost(k + 1) for k in range(len(alphas) + 1)]
    return int(np.argmax(values))


@pytest.mark.parametrize("alpha,slope,rate", [
    (0.9, 0.1, 10.0), (0.9, 0.5, 10.0), (0.5, 0.3, 10.0), (0.2, 0.3, 10.0), (0.99, 0.05, 1.0), (0.7, 0.0, 0.0),
    (0.6, 2.0, 10.0)])
def test_the_plan_takes_the_drafts_that_pay(alpha, slope, rate):
    """Free drafts (the context's) of a measured acceptance, a step whose seconds grow with its rows at a
    measured slope, steps so far at a given rate: the k the plan verifies is the brute-force best."""
    plan = Plan()
    for rows in range(1, 9):
        plan.timed_main(rows, 0.1 * (1 + slope * (rows - 1)))
    plan.timed_step(1, 1.0 / rate if rate else 0.0)
    key = ("context", 8, 0.5)
    plan.tries[key], plan.hits[key] = 1000.0, 1000.0 * alpha   # this acceptance, the prior's weight aside
    a = plan.alpha(key)
    choice = plan.choose(iter([(t, key) for t in range(7)]), 7)
    assert len(choice.tokens) == expected_best([a] * 7, plan.main_cost, plan.rate())
    assert choice.tokens == list(range(len(choice.tokens))) and choice.keys == [key] * len(choice.tokens)
    assert choice.left_out in (None, (len(choice.tokens), key))   # a draft made and left out is told


def test_a_costly_draft_stops_being_made():
    """Drafts that each cost a step of the model stop after the first (which is always made); cheap ones are
    all made; row counts never measured are estimated from those that were."""
    made = []

    def drafts(seconds):
        for t in range(7):
            made.append(t)
            time.sleep(seconds)
            yield t, ("model", 7, 0.99)

    plan = Plan()
    plan.timed_main(1, 0.01)
    plan.timed_main(3, 0.012)
    assert plan.main_cost(2) == pytest.approx(0.011)                       # on the line through 1 and 3 rows
    assert plan.main_cost(5) == pytest.approx(0.012 * (1 + 4 * ROW_SHARE) / (1 + 2 * ROW_SHARE))  # past them
    assert Plan().main_cost(4) == 0.0
    plan.timed_step(1, 0.01)
    plan.draft["model"] = 0.02
    plan.choose(drafts(0.02), 7)
    assert made == [0]
    made.clear()
    plan.draft["model"] = 0.0
    plan.choose(drafts(0.0), 7)
    assert made == list(range(7))


def test_acceptance_is_learned_from_its_prior():
    plan = Plan()
    key = ("model", 3, 0.7)
    assert plan.alpha(key) == pytest.approx(0.7)
    for _ in range(200):
        plan.observe(key, False)
    assert plan.alpha(key) < 0.1 and plan.kind_alpha("model") < 0.1
    # a key not yet seen: its prior, moved down by as much as its kind's acceptance fell
    assert plan.alpha(("model", 4, 0.85)) == pytest.approx(0.85 + plan.kind_alpha("model") - KIND_PRIOR["model"])
    for _ in range(200):
        plan.observe(key, True)
    assert plan.alpha(key) > 0.9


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
    runner.plan.rate = lambda: 0.0   # the draft verified whenever it is given, whatever this machine's timings
    verified = []
    observe = runner.plan.observe
    runner.plan.observe = lambda key, kept: (verified.append(kept), observe(key, kept))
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
    assert len(verified) >= len(seconds), "the draft was not always verified"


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


def test_sampled_rows_follow_the_top_p_distribution():
    """Tokens drawn a row at a time by inverting the kept mass, against the full sort's top-p distribution: a
    peaked row (its mass within the 512 likeliest), a flatter one (within 8192) and a flat one (sorted whole),
    each drawn 16,000 times in batches; no token outside the cut is ever drawn, and one seed gives one draw."""
    g = torch.Generator().manual_seed(3)
    logits = torch.randn(3, 9000, generator=g, dtype=torch.float64) * torch.tensor([6.0, 1.6, 0.05])[:, None]
    probs = torch.softmax(logits, -1)
    n, batch = 16000, 2000
    for row, p in enumerate(probs):
        want = reference_top_p(p.numpy(), 0.95)
        gen = torch.Generator().manual_seed(row)
        drawn = torch.cat([sample_top_p_rows(p.expand(batch, -1), 0.95, gen) for _ in range(n // batch)])
        got = np.bincount(drawn.numpy(), minlength=p.numel()) / n
        assert got[want == 0].sum() == 0, row
        # chi-square over 20 bins of the kept tokens in order of probability, about equal in mass
        order = np.argsort(-want, kind="stable")
        bins = np.minimum((np.cumsum(want[order]) * 20).astype(int), 19)
        expected = np.bincount(bins, weights=want[order], minlength=20) * n
        observed = np.bincount(bins, weights=got[order], minlength=20) * n
        used = expected > 0   # a peaked row's likeliest token fills several bins' mass alone
        assert ((observed - expected)[used] ** 2 / expected[used]).sum() < CHI2_19_999, row
    again = sample_top_p_rows(probs, 0.95, torch.Generator().manual_seed(9))
    assert torch.equal(again, sample_top_p_rows(probs, 0.95, torch.Generator().manual_seed(9)))
    # a vocabulary smaller than the first cut, and a top_p its rounded mass may never reach: every row drawn
    small = torch.softmax(torch.randn(64, 100, generator=g, dtype=torch.float64), -1)
    drawn = sample_top_p_rows(small, 1.0, torch.Generator().manual_seed(1))
    assert drawn.min() >= 0 and drawn.max() < 100 and small[torch.arange(64), drawn].min() > 0


def test_both_drafts_take_the_context_where_it_is_accepted_as_often(tiny, tiny_draft):
    """The context's drafts where their match length is accepted about as often as the model's (the model
    drafting on after them), the model's where it is accepted more often; a match length never verified yet
    is tried."""
    parts, _ = tiny
    ctx = [5, 6, 7, 8, 9, 5, 6]        # "5 6" was followed by 7 8 9 5 6
    both = BothDrafts(ModelDrafts(Runner(tiny_draft, compile=False)))
    both.start(ctx, 64)
    plan = Plan()
    context_key = ("context", 2, CONTEXT_PRIOR[2])
    kinds = lambda k: [key[0] for _, key in both.candidates(ctx, k, plan)]
    assert kinds(7) == ["context"] * 5 + ["model"] * 2            # never verified: tried
    model_key = ("model", 7, 0.99)
    plan.timed_step(1, 0.05)           # 20 tokens a second, a model draft taking 6 ms: worth 0.12 tokens
    plan.draft["model"] = 0.006
    for accepted_context in (False, True):
        for _ in range(100):
            plan.observe(context_key, accepted_context)
            plan.observe(model_key, True)
        assert kinds(3) == (["context"] * 3 if accepted_context else ["model"] * 3)
    # the model drafting on after the context's: what it drafts after the context and those tokens
    tokens = [t for t, _ in both.candidates(ctx, 6, plan)]
    fresh = ModelDrafts(Runner(tiny_draft, compile=False))
    fresh.start(ctx, 64)
    assert tokens[:5] == [7, 8, 9, 5, 6] and tokens[5:] == [t for t, _ in fresh.candidates(ctx + tokens[:5], 1)]
