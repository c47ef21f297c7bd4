#!/usr/bin/env python3
"""What SmolLM2-135M-Instruct would score, quantised block by block, if every weight were quantised at the
rate-distortion bound of R bits.

    python scripts/bound_eval.py --bits 3 --threads 4             # the bound
    python scripts/bound_eval.py --bits 3 --threads 4 --trellis   # the same harness with the trellis code

The pipeline is the default one of ``zeb-trellis quantize`` (mode ldlq, output channels weighted, blocks
fitted, on the 32,768 tokens of its own text that ``smollm2_eval.py --calib-text own`` caches).  With the
bound, each column block's tile search gives way to the Gaussian test channel of distortion D = s^2 2^-2R
(s^2 the mean square of the block's aims): x_hat = a x + sqrt(a D) z, a = 1 - D / s^2, z standard normal.
No code of R bits per weight has a smaller squared error on a Gaussian source of that variance, and the
rotated weights are close to Gaussian.  Everything else (the sign vectors, output scales, rotation, the
error feedback through each layer's input moment, the block fitting) is the pipeline's, which is given
``bound_linear`` as its quantiser.  The layers compute in float with the weights the bound gives: the scores
are those of the model, not of a file.

Scored as ``smollm2_eval.py --other-texts`` scores: mean KL and top-1 on 2,048 tokens of each text, windows
of 256, against the model's own weights.
"""

import argparse
import json
import os
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import smollm2_eval  # noqa: E402  (its cached own text)

from zeb_trellis import quant  # noqa: E402
from zeb_trellis.modules import TrellisLinear  # noqa: E402


class BoundLinear(TrellisLinear):
    """A layer quantised at the bound: its rotated matrix is kept as it is, in float64, and the layer computes
    as a float layer does with the weight that matrix gives (its packed matrices are never read)."""

    def __init__(self, sv, su, meta_n, meta_m, rotated):
        super().__init__(sv.numel(), su.numel())
        self.sv, self.su, self.blocks_n_meta, self.blocks_m_meta = sv, su, meta_n, meta_m
        self.rotated = rotated
        self._decoded = None

    def rotated_weight(self, dtype=torch.float32):
        return self.rotated.to(dtype)

    @property
    def weight(self):
        # decoded once for each pair of scale vectors: the pipeline replaces them when it folds its gains in
        if self._decoded is None or self._decoded[0] is not self.su or self._decoded[1] is not self.sv:
            self._decoded = (self.su, self.sv, self.dequantize().float())
        return self._decoded[2]

    def forward(self, x):
        return F.linear(x, self.weight, self.bias)


def bound_linear(weight, bits, residual_bits=None, *, seed=0, hessian=None, damp=0.01, out_fisher=None, **_):
    """``quant.quantize_linear``'s ldlq path with the test channel in place of the tile search: the layer and
    (no) stats."""
    if residual_bits is not None or hessian is None:
        raise ValueError("the bound is measured for one stage with error feedback")
    w = weight.detach().double()
    sv, su, meta_n, meta_m, rot = quant.rotation(w, seed, out_fisher=out_fisher)
    U = quant.rotated_moment(hessian, sv, damp).U
    noise = torch.Generator().manual_seed(int(seed) + 1)

    def channel(_b, aim):
        s2 = float(aim.pow(2).mean())
        if s2 == 0.0:
            return torch.zeros_like(aim)
        d = s2 * 2.0 ** (-2 * bits)
        a = 1.0 - d / s2
        return a * aim + (a * d) ** 0.5 * torch.randn(aim.shape, generator=noise, dtype=torch.float64)

    return BoundLinear(sv, su, meta_n, meta_m, quant.ldlq_feedback(rot, U, channel)), {}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bits", type=int, choices=(2, 3, 4), required=True)
    ap.add_argument("--trellis", action="store_true", help="quantise with the trellis code (the harness's check)")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--json", default=None, help="also write the scores to this JSON file")
    args = ap.parse_args(argv)

    from zeb_trellis.models.decoder_adapter import decoder_adapter
    from zeb_trellis.models.decoder import Decoder
    from zeb_trellis.models.hf_folder import read_hf_folder
    from zeb_trellis.models.scoring import evaluate
    from zeb_trellis.models.smollm2 import fetch_hub
    from zeb_trellis.models.texts import standard_texts
    from zeb_trellis.pipeline.run import Settings, quantize

    if args.threads:
        torch.set_num_threads(args.threads)
    cfg, weights, tok = read_hf_folder(fetch_hub())
    reference = Decoder(cfg, weights, cfg.n_layers)
    calib = smollm2_eval.own_text(reference, tok, 32768, 256, cfg.n_layers, "hub")
    model = Decoder(cfg, weights, cfg.n_layers)
    t0 = time.perf_counter()
    quantize(decoder_adapter(model), calib, Settings(bits=args.bits, mode="ldlq", fit_blocks=True, seed=args.seed),
             quantizer=quant.quantize_linear if args.trellis else bound_linear)
    name = f"R = {args.bits} " + ("trellis" if args.trellis else "at the bound")
    print(f"{name}: quantised in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    scores = {}
    for text_name, text in standard_texts().items():
        s = evaluate(reference, {name: model}, tok.encode(text)[:2049], 256)[-1]
        scores[text_name] = {"kl": s.kl, "top1": s.top1}
        print(f"{text_name}: KL {s.kl:.4f}, top-1 {100 * s.top1:.1f} %")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"model": name, "scores": scores}, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
