import torch

from zeb_trellis.sampling import draw_by_mass


def test_draws_by_mass_invert_the_cumulative_weights():
    """Uniform numbers spread evenly over [0, 1) land on each index in proportion to its weight, exactly, in
    every row and whatever the order of the weights; an index of weight zero is never drawn, not even at the
    ends of [0, 1)."""
    weights = torch.tensor([[0.0, 3.0, 0.0, 1.0, 4.0, 0.0], [2.0, 0.0, 0.0, 0.0, 0.0, 6.0]], dtype=torch.float64)
    n = 800
    u = (torch.arange(n, dtype=torch.float64) + 0.5) / n
    for row, w in enumerate(weights):
        drawn = draw_by_mass(w.expand(n, -1), u[:, None])
        assert torch.bincount(drawn, minlength=6).tolist() == (w / w.sum() * n).round().long().tolist(), row
        ends = draw_by_mass(w.expand(2, -1), torch.tensor([[0.0], [1.0 - 2.0 ** -53]], dtype=torch.float64))
        assert w[ends].min() > 0, row
