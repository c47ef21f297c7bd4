#!/usr/bin/env python3
"""SmolLM2-135M-Instruct as a transformers model, quantised through zeb_trellis.integrations.transformers.

    PYTHONPATH=build/dev/pkg python3 scripts/hf_smollm2_eval.py --bits 4,3 --mode ldlq

The path a transformers user takes: the model's own weights from the Hugging
Face hub through ``from_pretrained`` (downloaded once into the hub's cache, the
model scripts/smollm2_eval.py scores against), ``hf.quantize_model`` with calibration text (the
package's one pipeline), ``hf.save_quantized``, then the folder loaded by
transformers' own ``from_pretrained`` and by the package's runner.  Reported
against the unquantised model on the Apache License 2.0 text (windows of 256
tokens): perplexity, mean KL divergence, top-1 agreement and prompt tokens/s
(scoring's table) of both loads, the largest logit difference between them,
the quantising time, and ``model.generate`` tokens/s with a sample.
Calibration: the GPL-2, GPL-3, LGPL-3 and MPL-2.0 texts beside it.
"""

import argparse
import os
import sys
import time

import torch


class Scored:
    """A transformers causal LM seen through the ``logits(ids)`` that scoring.evaluate calls."""

    def __init__(self, model):
        self.model = model

    @torch.no_grad()
    def logits(self, ids):
        return self.model(ids[None]).logits[0]


def transformers_smollm2():
    """The unquantised SmolLM2 as a transformers model (fp32), and the package's reading of its tokenizer."""
    import transformers

    from zeb_trellis.models.smollm2 import fetch_hub
    from zeb_trellis.models.sources import load_model

    folder = fetch_hub()
    model = transformers.AutoModelForCausalLM.from_pretrained(folder, torch_dtype=torch.float32).eval()
    return model, load_model(folder).tokenizer


def main(argv=None) -> int:
    from zeb_trellis.models.texts import LICENCE

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bits", default="4,3", help="bit widths, comma-separated")
    ap.add_argument("--mode", default="ldlq", choices=("plain", "ldlq"))
    ap.add_argument("--text", default=str(LICENCE))
    ap.add_argument("--tokens", type=int, default=2048, help="scored tokens")
    ap.add_argument("--calib-tokens", type=int, default=16384)
    ap.add_argument("--finetune", type=int, default=0, metavar="STEPS", help="fine-tuning steps after quantising")
    ap.add_argument("--out", default="hf-smollm2", help="folder for the saved models (one per bit width)")
    ap.add_argument("--threads", type=int, default=0, help="torch threads (default: torch's choice)")
    args = ap.parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
    import copy

    from zeb_trellis.integrations import transformers as hf
    from zeb_trellis.models.scoring import evaluate

    reference, tok = transformers_smollm2()
    ids = tok.encode(open(args.text).read())[:args.tokens + 1]
    folder = os.path.dirname(args.text)
    calib = "\n\n".join(open(os.path.join(folder, n)).read() for n in ("GPL-2", "GPL-3", "LGPL-3", "MPL-2.0"))
    calib_ids = torch.tensor([tok.encode(calib)[:args.calib_tokens]])
    prompt = torch.tensor([tok.encode("Once upon a time")])
    import transformers

    from zeb_trellis.models.sources import load_model

    for bits in [float(b) if "." in b else int(b) for b in args.bits.split(",")]:
        model = copy.deepcopy(reference)
        t0 = time.perf_counter()
        report = hf.quantize_model(model, bits=bits, mode=args.mode, finetune=args.finetune,
                                   calibration=calib_ids if args.mode == "ldlq" or args.finetune else None)
        quantise_s = time.perf_counter() - t0
        out = hf.save_quantized(model, os.path.join(args.out, f"R{bits}-{args.mode}"),
                                tokenizer=transformers.PreTrainedTokenizerFast(tokenizer_object=tok._tk))
        auto = transformers.AutoModelForCausalLM.from_pretrained(out)
        runner = load_model(out).decoder()
        rows = evaluate(Scored(reference), {f"R{bits} {args.mode} (from_pretrained)": Scored(auto),
                                            "the same folder in the runner": runner}, ids)
        print(f"\n{report}\nquantised in {quantise_s:.0f} s, saved to {out}")
        print("| model | perplexity | mean KL | top-1 | prompt tok/s |\n|---|---|---|---|---|")
        for r in rows:
            print(f"| {r.name} | {r.perplexity:.3f} | {r.kl:.4f} | {100 * r.top1:.1f} % | {r.prefill_tok_s:.0f} |")
        with torch.no_grad():
            window = torch.tensor(ids[:256])
            diff = float((auto(window[None]).logits[0] - runner.logits(window)).abs().max())
            print(f"largest logit difference between the two loads: {diff:.2e}")
            t0 = time.perf_counter()
            text = auto.generate(prompt, max_new_tokens=48, min_new_tokens=48, do_sample=False)
            print(f"generate: {48 / (time.perf_counter() - t0):.1f} tok/s: {tok.decode(text[0].tolist())!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
