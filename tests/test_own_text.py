"""Calibration text a model writes itself, on a tiny real model."""

import copy

import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.drafts import distribution
from zeb_trellis.models.own_text import TOP_P, write_text
from zeb_trellis.models.sources import load_model


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    return load_model(tm.write_hf_folder(tmp_path_factory.mktemp("own") / "hf"))


def test_rows_of_whole_windows_from_the_openings_repeatable_by_seed(parts):
    dec, tok = parts.decoder(), parts.tokenizer
    ids = write_text(dec, tok, 300, window=64, batch=3, seed=5, openings=("the cat", "a dog"))
    assert len(ids) == 5 * 64 and all(0 <= i < dec.cfg.vocab_size for i in ids)
    starts = [tok.encode(o) for o in ("the cat", "a dog")]
    assert all(any(ids[r:r + len(s)] == s for s in starts) for r in range(0, len(ids), 64))
    assert write_text(dec, tok, 300, window=64, batch=3, seed=5, openings=("the cat", "a dog")) == ids
    assert write_text(dec, tok, 300, window=64, batch=3, seed=6, openings=("the cat", "a dog")) != ids
    # the decoder's cache of a batch of rows gives way to one row of any length, shorter ones included
    from zeb_trellis.models.decoder_adapter import decoder_adapter

    decoder_adapter(dec).run(torch.tensor(ids[:30]))
    torch.testing.assert_close(dec.logits(torch.tensor(ids[:30])), parts.decoder().logits(torch.tensor(ids[:30])))


def test_a_row_that_ends_its_text_goes_on_with_the_next_opening(parts):
    dec, tok = parts.decoder(), copy.copy(parts.tokenizer)
    tok.eos_ids = list(range(dec.cfg.vocab_size))  # every sampled token ends a text
    opening = tok.encode("the cat")
    ids = write_text(dec, tok, 40, window=40, batch=1, seed=0, openings=("the cat",))
    n = len(opening)
    # one sampled token after each opening, then the opening again
    assert all(ids[i:i + n] == opening for i in range(0, 40 - n, n + 1)), ids


def test_the_first_written_token_follows_the_models_own_distribution(parts):
    """Rows of one opening and one sampled token: their counts against the model's top-p distribution."""
    dec, tok = parts.decoder(), parts.tokenizer
    opening = tok.encode("the cat sat")
    rows = 4000
    ids = torch.tensor(write_text(dec, tok, rows * (len(opening) + 1), window=len(opening) + 1, batch=500,
                                  seed=1, openings=("the cat sat",))).view(rows, -1)
    assert (ids[:, :-1] == torch.tensor(opening)).all()
    p = distribution(dec.logits(torch.tensor(opening))[-1], 1.0, TOP_P)
    counts = torch.bincount(ids[:, -1], minlength=p.numel()).double()
    assert counts[p == 0].sum() == 0  # nothing from the cut tail
    seen = p * rows >= 5
    expected = torch.cat([p[seen] * rows, (p[~seen] * rows).sum()[None]])
    observed = torch.cat([counts[seen], counts[~seen].sum()[None]])
    chi2 = float(((observed - expected) ** 2 / expected.clamp_min(1e-9)).sum())
    dof = int(seen.sum())
    assert chi2 < dof + 5 * (2 * dof) ** 0.5, (chi2, dof)


@pytest.mark.parametrize("tokens, window, batch", [(0, 64, 1), (10, 1, 1), (10, 64, 0)])
def test_bad_sizes_are_refused(parts, tokens, window, batch):
    with pytest.raises(ValueError, match="need tokens >= 1"):
        write_text(parts.decoder(), parts.tokenizer, tokens, window=window, batch=batch)
