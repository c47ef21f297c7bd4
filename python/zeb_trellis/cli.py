"""The ``zeb-trellis`` command: run a Llama-family model, its projections trellis-quantised.

    zeb-trellis generate MODEL "prompt"     # streams the continuation, then tokens/s
    zeb-trellis chat MODEL                  # a conversation in the model's chat format
    zeb-trellis quantize MODEL -o OUT --bits 4 [--mode ldlq --calib FILE ...] [--finetune STEPS]
    zeb-trellis eval OUT --reference MODEL --text FILE   # perplexity, KL, top-1, speed
    zeb-trellis serve MODEL [--port 8000 --max-batch 8]  # an OpenAI-compatible HTTP server (extra "serve")
    torchrun --nproc-per-node 2 -m zeb_trellis.cli generate MODEL "prompt"   # layers split over 2 processes

MODEL is a GGUF file, a Hugging Face-style folder (config.json, *.safetensors,
tokenizer.json), the id of a model on the Hugging Face hub (downloaded into the
Hugging Face cache on first use; ``HF_HUB_OFFLINE=1``: the cache only), or a
folder ``quantize`` wrote.  ``--bits R`` quantises an unquantised model's
projections at R bits per weight on first use, as ``quantize`` does by default
(``--quant-seed`` its seed), and keeps the result in the cache
(``$ZEB_TRELLIS_CACHE``, default ``~/.cache/zeb_trellis``; ``models.store``,
where the models are found, cached and split over processes).
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
from pathlib import Path
from typing import List, Optional, Sequence

import torch
import torch.distributed as dist

from .command_process import launched_as_command, return_freed_blocks
from .models.drafts import BothDrafts, ModelDrafts
from .models.generate import Runner, round_up
from .models.memory import out_of_memory
from .models.scoring import evaluate
from .models.store import (FIT_BLOCKS_WINDOWS, OWN_TEXT_TOKENS, Group, Quantization, first_rank, load,
                           load_group, quantize_and_save, quantized_on_first_use, read_texts, say)
from .models.text_stream import TextStream
from .models.texts import standard_texts
from .pipeline.run import OFFERED_MODES, Names, Settings, report_lines
from .serve import EXTRA_MISSING, extra_installed
from .serve.scheduler import PAGE_SIZE, follow, pool_pages

QUANTIZE_NAMES = Names({"bits": "--bits", "mode": "--mode", "finetune_steps": "--finetune", "lr": "--lr",
                        "fit_blocks": "--fit-blocks", "fit_passes": "--fit-passes", "own_text": "--own-text",
                        "sensitivity_tokens": "--sensitivity-tokens", "seed": "--seed"},
                       calibration="--calib FILE ... or --own-text TOKENS", quoted=False)
"""The pipeline's settings by the names of quantize's options, for the messages that refuse them."""


class Streamer:
    """Prints the text of the tokens as they come, whole characters only; end tokens are not shown."""

    def __init__(self, tokenizer, hide: Sequence[int] = (), out=None) -> None:
        self.text, self.hide, self.out = TextStream(tokenizer), set(hide), out or sys.stdout

    def __call__(self, token: int) -> None:
        if token not in self.hide:
            self._write(self.text.push(token))

    def finish(self) -> None:
        self._write(self.text.flush())

    def _write(self, text: str) -> None:
        self.out.write(text)
        self.out.flush()


def _load_group(args, how: str) -> Group:
    return load_group(args.model, args.bits, args.quant_seed, how, args.layers_per_process)


def _runner(group: Group, args) -> Runner:
    dec = group.parts.decoder(head=args.head)
    group.split(dec)
    return Runner(dec, compile=not args.no_compile, native=not args.no_native)


def _warm_up(runner, positions: int) -> None:
    """Compiles the per-token step before the first token is timed (torch keeps the result in its cache,
    so a later run of the same model and cache size compiles faster)."""
    max_seq = min(runner.context, round_up(positions, 256))
    runner.prepare(max_seq)
    if runner.native_step() is not None:
        say("per-token step: native")
    elif runner.compile:
        say("compiling the per-token step ...")
        say(f"compiled in {runner.warm_up(max_seq):.0f} s")


def _stats(gen, speculate: int = 0) -> str:
    per_step = f", {gen.tokens_per_step:.2f} tokens a step" if speculate and gen.steps else ""
    return (f"{len(gen.ids)} tokens ({gen.stop}): {gen.tokens_per_s:.1f} tokens/s{per_step}; prompt "
            f"{gen.prompt_tokens} tokens at {gen.prompt_tokens_per_s:.0f} tokens/s")


def _drafts(args, parts, runner, texts: Sequence[str]):
    """The draft source of --draft (a model of the same tokenizer, quantised at --draft-bits on first use and
    run on its own native step and cache, with the context's drafts where they are accepted as often), or
    None: the context's own drafts."""
    if args.draft and not args.speculate:
        raise ValueError("--draft needs --speculate N, the most tokens it drafts a step")
    if args.speculate and runner.native_step() is None:
        say("--speculate: drafts are verified by the native step, which this model does not run "
            "(its projections are not all quantised, or --no-native); one token a step")
    if not args.draft:
        return None
    # a draft still to be quantised is checked first (its tokenizer, its context): quantising takes minutes
    cached = quantized_on_first_use(args.draft, args.draft_bits, args.quant_seed)
    draft = load(args.draft, args.draft_bits if cached else None, args.quant_seed)
    if draft.cfg.vocab_size != parts.cfg.vocab_size or any(
            draft.tokenizer.encode(t) != parts.tokenizer.encode(t) for t in texts):
        raise ValueError(f"{args.draft}: the draft model's tokenizer is not the model's")
    if draft.cfg.context < runner.decoder.max_seq:
        raise ValueError(f"{args.draft}: the draft model's context holds {draft.cfg.context} positions; this "
                         f"generation needs {runner.decoder.max_seq}")
    if not draft.modules:
        draft = load(args.draft, args.draft_bits, args.quant_seed)
    return BothDrafts(ModelDrafts(Runner(draft.decoder(head=args.head), compile=False, native=not args.no_native)))


def _generic(args, tok) -> bool:
    """Whether to use the generic ChatML format: asked for, and the model has no chat template of its own."""
    return bool(args.generic_chat) and not tok.chat_template


def cmd_generate(args) -> int:
    if args.prompt_file:
        try:
            prompt = Path(args.prompt_file).read_bytes().decode("utf-8")
        except UnicodeDecodeError as e:
            raise SystemExit(f"zeb-trellis: {args.prompt_file}: not UTF-8 text ({e})")
        except OSError as e:
            raise SystemExit(f"zeb-trellis: {args.prompt_file}: {e.strerror}")
    elif args.prompt is not None:
        prompt = args.prompt
    else:
        raise SystemExit("zeb-trellis: give a prompt or --prompt-file")
    group = _load_group(args, args.split)
    parts, tok = group.parts, group.parts.tokenizer
    text = tok.apply_chat_template([{"role": "user", "content": prompt}], generic=_generic(args, tok)) \
        if args.chat else prompt
    ids = tok.encode(text)
    runner = _runner(group, args)
    _warm_up(runner, len(ids) + args.max_tokens)
    drafts = _drafts(args, parts, runner, [text])
    stream = Streamer(tok, parts.cfg.eos_ids, out=None if first_rank() else open(os.devnull, "w"))
    gen = runner.generate(ids, args.max_tokens, temperature=args.temperature, top_p=args.top_p, seed=args.seed,
                          on_token=stream, speculate=args.speculate, drafts=drafts)
    stream.finish()
    if first_rank():
        print(file=sys.stdout)
    say(_stats(gen, args.speculate))
    return 0


def cmd_chat(args) -> int:
    group = _load_group(args, args.split)
    parts, tok = group.parts, group.parts.tokenizer
    runner = _runner(group, args)
    # the context follows the memory there is: a conversation longer than what fits is refused when it comes
    _warm_up(runner, max(1, min(1024, runner.positions_that_fit())))
    drafts = _drafts(args, parts, runner, ["Hello, world! 123"])
    messages: List[dict] = [{"role": "system", "content": args.system}] if args.system else []
    say("type a message (an empty line or end of input ends the chat)")
    shown = None if first_rank() else open(os.devnull, "w")   # the first process alone prints
    while True:
        line = _next_line(group.world)
        if line is None or not line.strip():
            break
        messages.append({"role": "user", "content": line})
        ids = tok.encode(tok.apply_chat_template(messages, generic=_generic(args, tok)))
        stream = Streamer(tok, parts.cfg.eos_ids, out=shown)
        # the cache grows in steps of 1024 positions, so the compiled step is rarely compiled again
        want, fits = len(ids) + args.max_tokens, runner.positions_that_fit()
        cache = min(runner.context, max(want, min(fits, max(1024, round_up(want, 1024)))))
        gen = runner.generate(ids, args.max_tokens, temperature=args.temperature, top_p=args.top_p, seed=args.seed,
                              on_token=stream, max_seq=cache, speculate=args.speculate, drafts=drafts)
        stream.finish()
        if first_rank():
            print()
        say(_stats(gen, args.speculate))
        reply = tok.decode([i for i in gen.ids if i not in parts.cfg.eos_ids])
        messages.append({"role": "assistant", "content": reply})
    return 0


def _next_line(world: int) -> Optional[str]:
    """The user's next message (None at the end of input): read by the first process and passed to the
    others, which generate the same reply beside it."""
    line = None
    if first_rank():
        try:
            line = input("> ")
        except EOFError:
            pass
    if world > 1:
        box = [line]
        dist.broadcast_object_list(box, src=0)
        line = box[0]
    return line


def _at_least_one(what: str):
    """An option's type: a whole number of ``what``, at least 1."""
    def parse(text: str) -> int:
        try:
            n = int(text)
        except ValueError:
            n = 0
        if n < 1:
            raise argparse.ArgumentTypeError(f"expected a {what} >= 1, got {text!r}")
        return n
    return parse


_threads = _at_least_one("number of threads")
_positive = _at_least_one("whole number")


def _size(text: str) -> int:
    """A number of bytes, with an optional K, M, G or T (powers of 1024)."""
    scale = {"K": 2 ** 10, "M": 2 ** 20, "G": 2 ** 30, "T": 2 ** 40}.get(text[-1:].upper(), 1)
    try:
        n = float(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        n = 0
    if not 1 <= n < 2 ** 63:
        raise argparse.ArgumentTypeError(f"expected a size such as 6G, 500M or 1048576, got {text!r}")
    return int(n)


def _bits_or_budget(text: str):
    """--bits: "2", "3" or "4" (every projection) or a budget with a decimal point, 2.0 to 4.0."""
    if text in ("2", "3", "4"):
        return int(text)
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if "." not in text or not 2.0 <= value <= 4.0:
        raise argparse.ArgumentTypeError(f"expected 2, 3, 4 or a budget such as 2.5 (2.0 to 4.0), got {text!r}")
    return value


def cmd_quantize(args) -> int:
    """Quantises every projection of MODEL and saves the result (a folder ``generate``, ``eval`` and
    transformers' ``from_pretrained`` read)."""
    how = Quantization(bits=args.bits, mode=args.mode, calib=list(args.calib or []), calib_tokens=args.calib_tokens,
                       own_text=args.own_text, fit_blocks=args.fit_blocks, fit_passes=args.fit_passes,
                       finetune_steps=args.finetune, lr=args.lr, seed=args.seed,
                       sensitivity_tokens=args.sensitivity_tokens)
    how.settings(QUANTIZE_NAMES)   # refused before the model is read
    t0 = time.perf_counter()
    done = quantize_and_save(load(args.model, None, mapped=True), how, args.output, str(args.model), QUANTIZE_NAMES)
    result = done.result
    for line in report_lines(result):
        say(line)
    if result.blocks is not None:
        say("blocks fitted: the held-out windows' relative error of each block's outputs when done, "
            "first to last: " + " ".join(f"{e:.2g}" for e in result.blocks.after))
    if result.finetune is not None:
        tuned = result.finetune
        say(f"fine-tuned in {tuned.seconds:.0f} s: mean KL on held-out calibration windows "
            f"{tuned.kl_before:.4f} -> {tuned.kl_after:.4f} (the values of step {tuned.best_step} kept)")
    say(f"quantised {len(result.bits)} projections at {'a budget of ' if done.qconfig['budget'] else 'R = '}"
        f"{args.bits} ({args.mode}; {result.bits_per_weight:.3f} bits per weight stored) in "
        f"{time.perf_counter() - t0:.0f} s; saved in {args.output}")
    return 0


def cmd_eval(args) -> int:
    """Mean KL, top-1 agreement, perplexity and speed of MODEL against the unquantised reference, a row for
    each text: the --text files, or texts of several kinds this machine has (``models.texts``)."""
    model = load(args.model, None)
    # the reference's weights stay in their files, in their own dtype: its products are those of float32 copies
    reference = load(args.reference, None, mapped=True)
    if reference.cfg.vocab_size != model.cfg.vocab_size:
        raise ValueError(f"{args.reference} and {args.model} have different vocabularies")
    texts = {Path(f).name: read_texts([f]) for f in args.text} if args.text else standard_texts()
    window = min(args.window, model.cfg.context, reference.cfg.context)
    rows = []
    for name, text in texts.items():
        ids = model.tokenizer.encode(text)[: args.tokens + 1]
        if len(ids) < 2:
            raise ValueError(f"{name}: the text holds fewer than 2 tokens")
        ref, sc = evaluate(reference.decoder(), {"model": model.decoder()}, ids, window, progress=True)
        rows.append((name, sc.tokens, sc.kl, sc.top1, sc.perplexity, ref.perplexity, sc.prefill_tok_s))
    print(f"windows of {window}, at most {args.tokens} tokens of each text, {torch.get_num_threads()} threads")
    print(f"{'text':<20}  {'tokens':>6}  {'mean KL':>8}  {'top-1':>6}  {'perplexity':>10}  {'reference':>10}  "
          f"{'vs ref':>8}  {'prompt tok/s':>12}")
    for name, tokens, kl, top1, ppl, ref_ppl, speed in rows:
        print(f"{name:<20}  {tokens:>6}  {kl:>8.4f}  {100 * top1:>5.1f}%  {ppl:>10.5g}  {ref_ppl:>10.5g}  "
              f"{100 * (ppl / ref_ppl - 1):>+7.2f}%  {speed:>12.0f}")
    return 0


def cmd_serve(args) -> int:
    """An OpenAI-compatible HTTP server of MODEL, its requests batched continuously (``zeb_trellis.serve``)."""
    if not extra_installed():
        raise SystemExit(f"zeb-trellis: {EXTRA_MISSING}")
    # deferred: the server module imports uvicorn, of the optional extra "serve"
    from .serve.server import Options, limits_of, serve

    group = _load_group(args, "layers")
    parts = group.parts
    decoder = parts.decoder(head=args.head)
    options = Options(host=args.host, port=args.port, name=args.name or args.model, max_batch=args.max_batch,
                      max_queue=args.max_queue, context=args.context or 0, prefill_chunk=args.prefill_chunk,
                      max_body=args.max_body, api_key=args.api_key or None, generic_chat=args.generic_chat,
                      native=not args.no_native, kv_pages=args.kv_pages or 0, kv_memory=args.kv_memory or 0)
    mirror, ended = None, []
    if group.world > 1:   # by layers: the first process serves, the others run its steps beside it
        group.split(decoder)
        # one pool in every process (the first one's page tables are every process's): the least that each
        # process's memory holds of its own layers
        limits = limits_of(options)
        counts: List[Optional[int]] = [None] * group.world
        dist.all_gather_object(counts, pool_pages(decoder, limits, limits.context or decoder.cfg.context))
        options.kv_pages = min(int(c) for c in counts)
        if not first_rank():
            follow(decoder, limits_of(options), native=options.native)
            return 0

        def mirror(step) -> None:
            dist.broadcast_object_list([step], src=0)
            if step is None:
                ended.append(True)
    try:
        return serve(decoder, parts.tokenizer, parts.cfg.eos_ids, options, mirror=mirror)
    finally:
        if mirror is not None and not ended:   # the server did not start: the others must not wait on it
            mirror(None)


def _serve_options(p: argparse.ArgumentParser) -> None:
    _model_options(p)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default %(default)s)")
    p.add_argument("--port", type=int, default=8000, help="port to listen on (default %(default)s; 0: any free one)")
    p.add_argument("--max-batch", type=int, default=8, help="requests generating at once (default %(default)s)")
    p.add_argument("--max-queue", type=int, default=64,
                   help="requests waiting for a slot; past that a request gets 503 (default %(default)s)")
    p.add_argument("--api-key", default=os.environ.get("ZEB_TRELLIS_API_KEY"),
                   help="require 'Authorization: Bearer KEY' under /v1/ (default: $ZEB_TRELLIS_API_KEY, else none)")
    p.add_argument("--name", default=None, help="the model's name in requests and /v1/models (default: MODEL)")
    p.add_argument("--context", type=int, default=None,
                   help="positions of each request, prompt and reply (default: the model's context)")
    p.add_argument("--kv-pages", type=_positive, default=None, metavar="N",
                   help=f"pages of {PAGE_SIZE} positions in the key/value cache that the requests share, each "
                        "taking what its sequence uses (default: what --kv-memory holds)")
    p.add_argument("--kv-memory", type=_size, default=None, metavar="SIZE",
                   help="bytes of the key/value cache, such as 6G or 500M (default: what this process can give it "
                        "now, at most every slot at the whole context)")
    p.add_argument("--prefill-chunk", type=int, default=64,
                   help="prompt tokens read between two steps of the running requests (default %(default)s)")
    p.add_argument("--max-body", type=int, default=4 * 1024 * 1024,
                   help="largest request body in bytes; past it 413 (default %(default)s)")
    p.add_argument("--no-native", action="store_true",
                   help="run the generating rows through the Python model even where the native step could")
    p.add_argument("--layers-per-process", default=None, metavar="N,N,...",
                   help="under torchrun (the layers split over the processes; the first one serves): the layer "
                        "count of each process, in rank order (default: in proportion to each process's available "
                        "memory)")


def _model_options(p: argparse.ArgumentParser) -> None:
    """The model a command runs and how: generate, chat and serve."""
    p.add_argument("model", help="a GGUF file, a Hugging Face-style folder, a Hugging Face hub id (downloaded "
                                 "on first use), or a folder saved by zeb-trellis")
    p.add_argument("--bits", type=int, choices=(2, 3, 4), default=None,
                   help="quantise an unquantised model's projections at this many bits per weight, once, as "
                        "'zeb-trellis quantize' does by default (minutes), and keep the result in the cache")
    p.add_argument("--quant-seed", type=int, default=Quantization.seed,
                   help="with --bits: seed of the quantisation (its sign vectors, the text the model writes for "
                        "its calibration); each seed is a cache entry of its own (default %(default)s)")
    p.add_argument("--threads", type=_threads, default=None, help="torch threads (default: torch's)")
    p.add_argument("--generic-chat", action="store_true",
                   help="for a model without a chat template of its own: use the generic ChatML format "
                        "(<|im_start|>role ... <|im_end|>) rather than refusing to chat")
    p.add_argument("--head", choices=("int8", "float"), default="int8",
                   help="output head: int8 with per-row scales (default; a quarter of the bytes read per token) "
                        "or fp32")


def _common(p: argparse.ArgumentParser) -> None:
    """generate's and chat's options: the model's, and how to generate."""
    _model_options(p)
    p.add_argument("--max-tokens", type=int, default=128, help="most tokens to generate (default %(default)s)")
    p.add_argument("--temperature", type=float, default=0.0, help="0: greedy (default); above: sampling")
    p.add_argument("--top-p", type=float, default=1.0, help="sample from the smallest set of this probability")
    p.add_argument("--seed", type=int, default=None, help="seed of the sampling")
    p.add_argument("--no-compile", action="store_true", help="run the per-token step eagerly (no compile time)")
    p.add_argument("--no-native", action="store_true",
                   help="run the per-token step in Python even where the native step could (quantised models)")
    p.add_argument("--speculate", type=int, default=0, metavar="N",
                   help="verify up to N (1-7) drafted tokens with each step of the native step, as many as pay at "
                        "the step's measured cost per row and the drafts' measured acceptance: drafts from the text "
                        "so far, or from --draft; greedy output unchanged, sampled output the same distribution")
    p.add_argument("--draft", default=None, metavar="MODEL",
                   help="with --speculate: draft with this smaller model of the same tokenizer (any kind of MODEL; "
                        "an unquantised one is quantised at --draft-bits on first use and kept in the cache, as "
                        "--bits does), on its own native step; the text so far drafts instead where its matches "
                        "are accepted as often")
    p.add_argument("--draft-bits", type=int, choices=(2, 3, 4), default=4,
                   help="bits per weight of an unquantised --draft (default %(default)s: a small draft's steps "
                        "cost little beside the model's, and its acceptance is what pays)")
    p.add_argument("--split", choices=("layers", "rows"), default="layers",
                   help="under torchrun: each process runs consecutive layers, one hidden state passed a token "
                        "per boundary (default; for a model larger than one machine's memory), or a share of "
                        "every projection's rows, gathered after each (each token's work shared)")
    p.add_argument("--layers-per-process", default=None, metavar="N,N,...",
                   help="with --split layers: the layer count of each process, in rank order (default: in "
                        "proportion to each process's available memory)")


def main(argv: Optional[Sequence[str]] = None) -> int:
    if launched_as_command():
        return_freed_blocks()
    ap = argparse.ArgumentParser(prog="zeb-trellis", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate", help="continue a prompt, streaming the tokens")
    _common(g)
    g.add_argument("prompt", nargs="?", default=None, help="the prompt text")
    g.add_argument("--prompt-file", default=None, help="read the prompt from this UTF-8 file")
    g.add_argument("--chat", action="store_true", help="wrap the prompt in the model's chat template")
    g.set_defaults(run=cmd_generate)
    c = sub.add_parser("chat", help="an interactive conversation in the model's chat format")
    _common(c)
    c.add_argument("--system", default=None, help="a system message")
    c.set_defaults(run=cmd_chat)
    q = sub.add_parser("quantize", help="quantise a model's projections and save it")
    q.add_argument("model", help="a GGUF file, a Hugging Face-style folder or a Hugging Face hub id (Llama "
                                 "family: Llama, SmolLM, SmolLM3, Qwen2)")
    q.add_argument("-o", "--output", required=True,
                   help="folder to write (read by generate, chat, eval and transformers' from_pretrained)")
    q.add_argument("--bits", type=_bits_or_budget, required=True,
                   help="bits per weight: 2, 3 or 4 for every projection, or a budget written with a decimal "
                        "point (2.5, 3.0; from 2 to 4) that counts every stored bit and is spent projection by "
                        "projection where measured sensitivity says it matters most (needs --calib)")
    q.add_argument("--sensitivity-tokens", type=int, default=Quantization.sensitivity_tokens,
                   help="a budget's sensitivity is measured on at most this many calibration tokens (default "
                        "%(default)s)")
    q.add_argument("--mode", choices=OFFERED_MODES, default=Quantization.mode,
                   help="ldlq (the default): error feedback through the inputs measured on the calibration text; "
                        "plain: the quantiser alone, with no calibration")
    q.add_argument("--calib", nargs="+", default=None, metavar="FILE", help="calibration text files (UTF-8)")
    q.add_argument("--calib-tokens", type=int, default=Quantization.calib_tokens,
                   help="at most this many tokens of the --calib files (default %(default)s)")
    q.add_argument("--own-text", type=int, default=None, metavar="TOKENS",
                   help=f"calibrate also on this many tokens the unquantised model writes itself, sampled from "
                        f"varied openings (default: {OWN_TEXT_TOKENS} without --calib, none with it; 0: none)")
    q.add_argument("--fit-blocks", action=argparse.BooleanOptionalAction, default=None,
                   help="quantise block by block, fitting each block's weights not yet quantised, its scale "
                        "vectors and its norms to the unquantised block's outputs on the calibration text (the "
                        f"default with --mode ldlq on at least {FIT_BLOCKS_WINDOWS} windows of it; "
                        "--no-fit-blocks: block by block without fitting, faster, with more error)")
    q.add_argument("--fit-passes", type=int, default=Quantization.fit_passes, metavar="N",
                   help="block fitting: passes over the calibration windows of each fitting (default %(default)s; "
                        "more take longer and, on SmolLM2, gained little)")
    q.add_argument("--finetune", type=int, default=Quantization.finetune_steps, metavar="STEPS",
                   help="then fit the layers' scale vectors and the norms to the unquantised model's next-token "
                        f"distributions on --calib, STEPS windows of {Settings.window} tokens (default %(default)s: "
                        "no fine-tuning)")
    q.add_argument("--lr", type=float, default=Quantization.lr,
                   help="fine-tuning's starting learning rate, a fraction of each scale per step (default "
                        "%(default)s; halved whenever the held-out windows get worse)")
    q.add_argument("--seed", type=int, default=Quantization.seed,
                   help="seed of the sign vectors, of the text the model writes and of the windows' order "
                        "(default %(default)s)")
    q.add_argument("--threads", type=_threads, default=None,
                   help="torch threads for every stage (default: torch's)")
    q.set_defaults(run=cmd_quantize)
    e = sub.add_parser("eval", help="score a quantised model against the unquantised one on a text")
    e.add_argument("model", help="the model to score (a folder saved by quantize, or any MODEL)")
    e.add_argument("--reference", required=True, help="the unquantised model")
    e.add_argument("--text", nargs="+", default=None, metavar="FILE",
                   help="texts to score (UTF-8), a row each; default: a licence, CPython's language reference and "
                        "the coreutils manual pages, three kinds of text a calibration rarely holds all of")
    e.add_argument("--tokens", type=int, default=2048, help="score at most this many tokens of each text")
    e.add_argument("--window", type=int, default=256, help="tokens per scored window")
    e.add_argument("--threads", type=_threads, default=None, help="torch threads (default: torch's)")
    e.set_defaults(run=cmd_eval)
    s = sub.add_parser("serve", help="an OpenAI-compatible HTTP server (needs the extra 'serve')")
    _serve_options(s)
    s.set_defaults(run=cmd_serve)
    args = ap.parse_args(argv)
    if args.threads:
        # before anything runs: quantising on first use and writing calibration text take the same threads
        torch.set_num_threads(args.threads)
    code = None
    try:
        code = args.run(args)
    except ValueError as e:
        print(f"zeb-trellis: {e}", file=sys.stderr)
        code = 2
    except (MemoryError, RuntimeError, OSError) as e:
        # the memory this process may take ran out (a data limit, a cgroup; torch's allocator says so with a
        # RuntimeError), or the system refused a file or folder (an output folder that cannot be made, a full
        # disk): said in a line, as a refusal is, not as a traceback
        if out_of_memory(e):
            print(f"zeb-trellis: out of memory ({str(e).splitlines()[0].split('] ')[-1]}); give it more memory, "
                  f"or ask for less: a shorter prompt or context, fewer new tokens (--max-tokens)", file=sys.stderr)
            code = 3
        elif isinstance(e, OSError):
            print(f"zeb-trellis: {e}", file=sys.stderr)
            code = 2
        else:
            raise
    except KeyboardInterrupt:
        code = 130
    finally:
        if dist.is_available() and dist.is_initialized():
            if code == 0:
                # every process at the end before any tears its connections down (not after an error, where
                # the others may never come)
                dist.barrier()
            dist.destroy_process_group()
            if code is not None:
                # A process of a group can still abort while the interpreter shuts down after the group is gone
                # (the collectives' threads at finalisation): with its work done and its output flushed, it ends
                # here instead.  A traceback (code None) takes the normal way out.
                logging.shutdown()
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
    return code


if __name__ == "__main__":
    sys.exit(main())
