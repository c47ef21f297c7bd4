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
folder ``quantize`` wrote.  ``--bits R``
quantises the projections at R bits per weight on first use and keeps the
result in the cache (``$ZEB_TRELLIS_CACHE``, default ``~/.cache/zeb_trellis``).
"""

from __future__ import annotations

import argparse
import hashlib
import logging
import os
import sys
import time
from pathlib import Path
from typing import List, Optional, Sequence


def _first_rank() -> bool:
    """Whether this process speaks: always, unless it is one of several that torchrun started."""
    return os.environ.get("RANK", "0") == "0"


def _progress(msg: str) -> None:
    if _first_rank():
        print(msg, file=sys.stderr, flush=True)


def _source_key(path: Path) -> str:
    """Names a model source by its path, size and modification time (a changed file is quantised again)."""
    p = path.resolve()
    stats = [(str(f), f.stat().st_size, f.stat().st_mtime_ns) for f in ([p] if p.is_file() else sorted(p.iterdir()))]
    return hashlib.sha256(repr(stats).encode()).hexdigest()[:16]


def resolve(model: str) -> Path:
    """The file or folder of MODEL: a path, or the id of a Hugging Face hub model (from the local Hugging Face
    cache, downloaded into it first when it is not there)."""
    from .models.sources import hub_folder, is_hub_id

    path = Path(model)
    if path.exists():
        return path
    if is_hub_id(model):
        return hub_folder(model)
    raise ValueError(f"{path}: no such file or folder")


def load(model: str, bits: Optional[int], seed: int = 0, stage=None):
    """The model's parts, its projections quantised at ``bits`` when given; with ``stage``
    (``models.decoder.Stage``), of the decoder layers it gives only (a model that is still to be quantised
    is read whole once for that).

    Quantising takes minutes: the result is kept in the cache, keyed by the source's path, size and
    modification time, and later runs load it in seconds.  A GGUF file is read (memory-mapped) and
    dequantised on every run rather than kept as a float copy the size of the model in fp32.
    """
    from .models.sources import cache_dir, load_model, read_saved
    from .formats.folder import is_folder

    path = resolve(model)
    t0 = time.perf_counter()
    quantised = cache_dir() / f"{path.resolve().name}-{_source_key(path)}-R{bits}"
    if bits is not None and is_folder(quantised):
        _progress(f"loading the quantised model cached in {quantised} ...")
        parts = read_saved(quantised, stage)
    else:
        _progress(f"loading {path} ...")
        ready = is_folder(path)
        parts = load_model(path, stage if bits is None or ready else None)
    if bits is not None and not parts.modules:
        from .models.decoder_adapter import decoder_adapter
        from .models.sources import save_model
        from .pipeline.run import Settings, quantize

        dec = parts.decoder()
        _progress(f"quantising {len(dec.linear_layers())} projections at R = {bits} (once; kept in {quantised})")
        quantize(decoder_adapter(dec), None, Settings(bits=bits, seed=seed), progress=True)
        save_model(quantised, dec, parts.tokenizer)
        parts = read_saved(quantised, stage)
    _progress(f"loaded in {time.perf_counter() - t0:.1f} s: {parts.cfg.arch}, {parts.cfg.n_layers} layers, "
              f"dim {parts.cfg.dim}, vocab {parts.cfg.vocab_size}"
              + (f", projections at R = {next(iter(parts.modules.values())).bits}" if parts.modules else ""))
    return parts


class Streamer:
    """Prints the text of the tokens as they come, whole characters only; end tokens are not shown."""

    def __init__(self, tokenizer, hide: Sequence[int] = (), out=None) -> None:
        from .models.text_stream import TextStream

        self.text, self.hide, self.out = TextStream(tokenizer), set(hide), out or sys.stdout

    def __call__(self, token: int) -> None:
        if token not in self.hide:
            self._write(self.text.push(token))

    def finish(self) -> None:
        self._write(self.text.flush())

    def _write(self, text: str) -> None:
        self.out.write(text)
        self.out.flush()


def _stage_sizes(args, world: int):
    """For a split by layers: the number of layers of each process as a function of the model's layer count,
    from --layers-per-process or in proportion to the processes' available memory (gathered now, before
    anything is loaded)."""
    from .models import layer_split

    if args.layers_per_process:
        return lambda n: layer_split.parse_stages(args.layers_per_process, n, world)
    shares = layer_split.memory_shares()
    return lambda n: layer_split.stage_sizes(n, shares)


def _split(dec, world: int, how: str, sizes: Optional[List[int]]) -> None:
    """Splits the decoder over the processes of the group, by layers (``sizes`` layers a process) or by rows
    (``how``), in place."""
    import torch.distributed as dist

    if how == "layers":
        from .models import layer_split

        layer_split.split_layers(dec, dist.get_rank(), sizes)
        _progress(f"split over {world} processes by layers: {layer_split.describe(dec, dist.get_rank())}; "
                  f"{world} broadcasts of one hidden state ({4 * dec.cfg.dim} bytes) per token")
    else:
        from .models.row_split import communication, shard_decoder

        whole = shard_decoder(dec, dist.get_rank(), world)
        comm = communication(dec, world)
        _progress(f"split over {world} processes by rows: {comm['all_gathers']} all-gathers and "
                  f"{comm['bytes_received'] / 1024:.0f} KiB received per token and process"
                  + (f"; kept whole: {', '.join(whole)}" if whole else ""))


def _runner(parts, args, world: int = 1, sizes: Optional[List[int]] = None):
    import torch

    from .models.generate import Runner

    if args.threads:
        torch.set_num_threads(args.threads)
    dec = parts.decoder(head=args.head)
    if world > 1:
        _split(dec, world, args.split, sizes)
    return Runner(dec, compile=not args.no_compile, native=not args.no_native)


def _load_distributed(args, seed: int = 0, how: str = "rows"):
    """(parts, world size, layers of each process): under torchrun the processes join one group, and the
    first one loads first, so that only it parses or quantises into the cache while the others wait.  Split
    by layers (``how``), each process reads only the layers it runs."""
    from .models.row_split import init_from_environment

    rank, world = init_from_environment(timeout_s=4 * 3600)
    if world == 1:
        return load(args.model, args.bits, seed), 1, None
    import torch.distributed as dist

    stage, sizes = None, None
    if how == "layers":
        sizes_of = _stage_sizes(args, world)

        def stage(n: int) -> range:
            counts = sizes_of(n)
            return range(sum(counts[:rank]), sum(counts[:rank + 1]))
    if rank > 0:
        dist.barrier()
    parts = load(args.model, args.bits, seed, stage)
    if rank == 0:
        dist.barrier()
    if how == "layers":
        sizes = sizes_of(parts.cfg.n_layers)
    return parts, world, sizes


def _warm_up(runner, positions: int) -> None:
    """Compiles the per-token step before the first token is timed (torch keeps the result in its cache,
    so a later run of the same model and cache size compiles faster)."""
    from .models.generate import round_up

    max_seq = min(runner.context, round_up(positions, 256))
    runner.prepare(max_seq)
    if runner.native_step() is not None:
        _progress("per-token step: native")
    elif runner.compile:
        _progress("compiling the per-token step ...")
        _progress(f"compiled in {runner.warm_up(max_seq):.0f} s")


def _stats(gen, speculate: int = 0) -> str:
    per_step = f", {gen.tokens_per_step:.2f} tokens a step" if speculate and gen.steps else ""
    return (f"{len(gen.ids)} tokens ({gen.stop}): {gen.tokens_per_s:.1f} tokens/s{per_step}; prompt "
            f"{gen.prompt_tokens} tokens at {gen.prompt_tokens_per_s:.0f} tokens/s")


def _drafts(args, parts, runner, texts: Sequence[str]):
    """The draft source of --draft (a model of the same tokenizer, on its own runner), or None: the
    context's own drafts."""
    if args.draft and not args.speculate:
        raise ValueError("--draft needs --speculate N, the number of tokens it drafts a step")
    if args.speculate and runner.native_step() is None:
        _progress("--speculate: drafts are verified by the native step, which this model does not run "
                  "(its projections are not all quantised, or --no-native); one token a step")
    if not args.draft:
        return None
    from .models.generate import Runner
    from .models.drafts import ModelDrafts

    draft = load(args.draft, None)
    if draft.cfg.vocab_size != parts.cfg.vocab_size or any(
            draft.tokenizer.encode(t) != parts.tokenizer.encode(t) for t in texts):
        raise ValueError(f"{args.draft}: the draft model's tokenizer is not the model's")
    return ModelDrafts(Runner(draft.decoder(head=args.head), compile=False, native=not args.no_native))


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
    parts, world, sizes = _load_distributed(args, args.seed or 0, args.split)
    tok = parts.tokenizer
    text = tok.apply_chat_template([{"role": "user", "content": prompt}], generic=_generic(args, tok)) \
        if args.chat else prompt
    ids = tok.encode(text)
    runner = _runner(parts, args, world, sizes)
    _warm_up(runner, len(ids) + args.max_tokens)
    drafts = _drafts(args, parts, runner, [text])
    stream = Streamer(tok, parts.cfg.eos_ids, out=None if _first_rank() else open(os.devnull, "w"))
    gen = runner.generate(ids, args.max_tokens, temperature=args.temperature, top_p=args.top_p, seed=args.seed,
                          on_token=stream, speculate=args.speculate, drafts=drafts)
    stream.finish()
    if _first_rank():
        print(file=sys.stdout)
    _progress(_stats(gen, args.speculate))
    return 0


def cmd_chat(args) -> int:
    from .models.generate import round_up

    parts, world, sizes = _load_distributed(args, args.seed or 0, args.split)
    tok = parts.tokenizer
    runner = _runner(parts, args, world, sizes)
    _warm_up(runner, 1024)
    drafts = _drafts(args, parts, runner, ["Hello, world! 123"])
    messages: List[dict] = [{"role": "system", "content": args.system}] if args.system else []
    _progress("type a message (an empty line or end of input ends the chat)")
    shown = None if _first_rank() else open(os.devnull, "w")   # the first process alone prints
    while True:
        line = _next_line(world)
        if line is None or not line.strip():
            break
        messages.append({"role": "user", "content": line})
        ids = tok.encode(tok.apply_chat_template(messages, generic=_generic(args, tok)))
        stream = Streamer(tok, parts.cfg.eos_ids, out=shown)
        # the cache grows in steps of 1024 positions, so the compiled step is rarely compiled again
        cache = min(runner.context, max(1024, round_up(len(ids) + args.max_tokens, 1024)))
        gen = runner.generate(ids, args.max_tokens, temperature=args.temperature, top_p=args.top_p, seed=args.seed,
                              on_token=stream, max_seq=cache, speculate=args.speculate, drafts=drafts)
        stream.finish()
        if _first_rank():
            print()
        _progress(_stats(gen, args.speculate))
        reply = tok.decode([i for i in gen.ids if i not in parts.cfg.eos_ids])
        messages.append({"role": "assistant", "content": reply})
    return 0


def _next_line(world: int) -> Optional[str]:
    """The user's next message (None at the end of input): read by the first process and passed to the
    others, which generate the same reply beside it."""
    line = None
    if _first_rank():
        try:
            line = input("> ")
        except EOFError:
            pass
    if world > 1:
        import torch.distributed as dist

        box = [line]
        dist.broadcast_object_list(box, src=0)
        line = box[0]
    return line


def _read_texts(files: Sequence[str]) -> str:
    text = ""
    for name in files:
        try:
            text += Path(name).read_bytes().decode("utf-8")
        except UnicodeDecodeError as e:
            raise ValueError(f"{name}: not UTF-8 text ({e})")
        except OSError as e:
            raise ValueError(f"{name}: {e.strerror}")
    return text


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


OWN_TEXT_TOKENS = 32768
"""Tokens of its own text a model writes for its calibration when the user gives none."""
FIT_BLOCKS_WINDOWS = 32
"""Calibration windows below which ldlq quantises all at once unless --fit-blocks is given: block fitting
holds some windows out to choose the values it keeps, and on a few windows it follows the text more than
the model."""


def cmd_quantize(args) -> int:
    """Quantises every projection of MODEL and saves the result (a folder ``generate``, ``eval`` and
    transformers' ``from_pretrained`` read)."""
    from .models.decoder_adapter import decoder_adapter
    from .models.own_text import write_text
    from .models.sources import save_model
    from .formats.folder import quantization_config
    from .pipeline.run import Settings, quantize, report_lines

    own_tokens = args.own_text if args.own_text is not None else 0 if args.calib else OWN_TEXT_TOKENS
    if own_tokens < 0:
        raise ValueError(f"--own-text: a number of tokens >= 0, got {own_tokens}")
    has_text = bool(args.calib) or own_tokens > 0
    if args.finetune and not has_text:
        raise ValueError("--finetune needs calibration text: --calib FILE ... or --own-text TOKENS")
    if isinstance(args.bits, float) and not has_text:
        raise ValueError("a bit budget needs calibration text to measure sensitivity: --calib FILE ... or "
                         "--own-text TOKENS")
    if args.mode == "ldlq" and not has_text:
        raise ValueError("--mode ldlq (the default) needs calibration text: --calib FILE ... or --own-text "
                         "TOKENS; --mode plain needs none")
    if args.fit_blocks and args.mode != "ldlq":
        raise ValueError("--fit-blocks works with --mode ldlq (the default)")
    if args.finetune < 0:
        raise ValueError(f"--finetune: a number of steps >= 0, got {args.finetune}")
    if args.lr is not None and not args.lr > 0:
        raise ValueError(f"--lr: a learning rate > 0, got {args.lr}")
    if args.fit_passes is not None and args.fit_passes < 1:
        raise ValueError(f"--fit-passes: at least 1, got {args.fit_passes}")
    settings = Settings(bits=args.bits, mode=args.mode, finetune_steps=args.finetune, seed=args.seed,
                        sensitivity_tokens=args.sensitivity_tokens,
                        **({} if args.lr is None else {"lr": args.lr}),
                        **({} if args.fit_passes is None else {"fit_passes": args.fit_passes}))
    t0 = time.perf_counter()
    parts = load(args.model, None)
    if parts.modules:
        raise ValueError(f"{args.model}: already quantised")
    dec = parts.decoder()
    settings.window = min(256, parts.cfg.context)
    ids = parts.tokenizer.encode(_read_texts(args.calib))[: args.calib_tokens] if args.calib else []
    if args.calib:
        _progress(f"calibration text: {len(ids)} tokens")
    needs_text = args.mode != "plain" or args.finetune or isinstance(args.bits, float)
    own: List[int] = []
    if needs_text and own_tokens:
        t1 = time.perf_counter()
        own = write_text(dec, parts.tokenizer, own_tokens, window=settings.window, seed=args.seed, progress=True)
        _progress(f"calibration text the model wrote itself: {len(own)} tokens in {time.perf_counter() - t1:.0f} s")
    ids += own
    if args.fit_blocks is not None:
        settings.fit_blocks = args.fit_blocks
    elif args.mode == "ldlq":
        settings.fit_blocks = len(ids) // settings.window >= FIT_BLOCKS_WINDOWS
        if not settings.fit_blocks:
            _progress(f"quantising all at once: {len(ids)} calibration tokens are too few to fit blocks on "
                      f"(that takes {FIT_BLOCKS_WINDOWS} windows of {settings.window})")
    result = quantize(decoder_adapter(dec), ids, settings, progress=True)
    qconfig = quantization_config(result.bits, budget=args.bits if isinstance(args.bits, float) else None,
                                  mode=args.mode, finetune_steps=args.finetune, dense=result.skipped,
                                  source=str(args.model), calibration=[Path(f).name for f in args.calib or []],
                                  own_text_tokens=len(own), fit_blocks=settings.fit_blocks,
                                  **({"fit_passes": settings.fit_passes} if settings.fit_blocks else {}))
    save_model(args.output, dec, parts.tokenizer, qconfig)
    for line in report_lines(result):
        _progress(line)
    if result.blocks is not None:
        _progress("blocks fitted: the held-out windows' relative error of each block's outputs when done, "
                  "first to last: " + " ".join(f"{e:.2g}" for e in result.blocks.after))
    if result.finetune is not None:
        tuned = result.finetune
        _progress(f"fine-tuned in {tuned.seconds:.0f} s: mean KL on held-out calibration windows "
                  f"{tuned.kl_before:.4f} -> {tuned.kl_after:.4f} (the values of step {tuned.best_step} kept)")
    _progress(f"quantised {len(result.bits)} projections at {'a budget of ' if qconfig['budget'] else 'R = '}"
              f"{args.bits} ({args.mode}; {result.bits_per_weight:.3f} bits per weight stored) in "
              f"{time.perf_counter() - t0:.0f} s; saved in {args.output}")
    return 0


def cmd_eval(args) -> int:
    """Mean KL, top-1 agreement, perplexity and speed of MODEL against the unquantised reference, a row for
    each text: the --text files, or texts of several kinds this machine has (``models.texts``)."""
    import torch

    from .models.scoring import evaluate
    from .models.texts import standard_texts

    if args.threads:
        torch.set_num_threads(args.threads)
    model = load(args.model, None)
    reference = load(args.reference, None)
    if reference.cfg.vocab_size != model.cfg.vocab_size:
        raise ValueError(f"{args.reference} and {args.model} have different vocabularies")
    texts = {Path(f).name: _read_texts([f]) for f in args.text} if args.text else standard_texts()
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
    from .serve import EXTRA_MISSING, extra_installed

    if not extra_installed():
        raise SystemExit(f"zeb-trellis: {EXTRA_MISSING}")
    import torch

    from .serve.scheduler import follow
    from .serve.server import Options, limits_of, serve

    if args.threads:
        torch.set_num_threads(args.threads)
    parts, world, sizes = _load_distributed(args, how="layers")
    decoder = parts.decoder(head=args.head)
    options = Options(host=args.host, port=args.port, name=args.name or args.model, max_batch=args.max_batch,
                      max_queue=args.max_queue, context=args.context or 0, prefill_chunk=args.prefill_chunk,
                      max_body=args.max_body, api_key=args.api_key or None, generic_chat=args.generic_chat,
                      native=not args.no_native)
    mirror, ended = None, []
    if world > 1:   # by layers: the first process serves, the others run its steps beside it
        import torch.distributed as dist

        _split(decoder, world, "layers", sizes)
        if not _first_rank():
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
                   help="quantise the projections at this many bits per weight (cached after the first run)")
    p.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's)")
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
                   help="verify N (1-7) drafted tokens with each step of the native step: drafts from the text so "
                        "far, or from --draft; greedy output unchanged, sampled output the same distribution")
    p.add_argument("--draft", default=None, metavar="MODEL",
                   help="with --speculate: draft with this smaller model of the same tokenizer")
    p.add_argument("--split", choices=("layers", "rows"), default="layers",
                   help="under torchrun: each process runs consecutive layers, one hidden state passed a token "
                        "per boundary (default; for a model larger than one machine's memory), or a share of "
                        "every projection's rows, gathered after each (each token's work shared)")
    p.add_argument("--layers-per-process", default=None, metavar="N,N,...",
                   help="with --split layers: the layer count of each process, in rank order (default: in "
                        "proportion to each process's available memory)")


def main(argv: Optional[Sequence[str]] = None) -> int:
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
                                 "family)")
    q.add_argument("-o", "--output", required=True,
                   help="folder to write (read by generate, chat, eval and transformers' from_pretrained)")
    q.add_argument("--bits", type=_bits_or_budget, required=True,
                   help="bits per weight: 2, 3 or 4 for every projection, or a budget written with a decimal "
                        "point (2.5, 3.0; from 2 to 4) that counts every stored bit and is spent projection by "
                        "projection where measured sensitivity says it matters most (needs --calib)")
    q.add_argument("--sensitivity-tokens", type=int, default=8192,
                   help="a budget's sensitivity is measured on at most this many calibration tokens")
    q.add_argument("--mode", choices=("plain", "ldlq"), default="ldlq",
                   help="ldlq (the default): error feedback through the inputs measured on the calibration text; "
                        "plain: the quantiser alone, with no calibration")
    q.add_argument("--calib", nargs="+", default=None, metavar="FILE", help="calibration text files (UTF-8)")
    q.add_argument("--calib-tokens", type=int, default=65536, help="at most this many tokens of the --calib files")
    q.add_argument("--own-text", type=int, default=None, metavar="TOKENS",
                   help=f"calibrate also on this many tokens the unquantised model writes itself, sampled from "
                        f"varied openings (default: {OWN_TEXT_TOKENS} without --calib, none with it; 0: none)")
    q.add_argument("--fit-blocks", action=argparse.BooleanOptionalAction, default=None,
                   help="quantise block by block, fitting each block's weights not yet quantised, its scale "
                        "vectors and its norms to the unquantised block's outputs on the calibration text (the "
                        f"default with --mode ldlq on at least {FIT_BLOCKS_WINDOWS} windows of it; "
                        "--no-fit-blocks: all at once, faster, with more error)")
    q.add_argument("--fit-passes", type=int, default=None, metavar="N",
                   help="block fitting: passes over the calibration windows of each fitting (default 1; more "
                        "take longer and, on SmolLM2, gained little)")
    q.add_argument("--finetune", type=int, default=0, metavar="STEPS",
                   help="then fit the layers' scale vectors and the norms to the unquantised model's next-token "
                        "distributions on --calib, STEPS windows of 256 tokens (default 0: no fine-tuning)")
    q.add_argument("--lr", type=float, default=None,
                   help="fine-tuning's starting learning rate, a fraction of each scale per step (default 2e-3; "
                        "halved whenever the held-out windows get worse)")
    q.add_argument("--seed", type=int, default=0, help="seed of the sign vectors and of the windows' order")
    q.set_defaults(run=cmd_quantize)
    e = sub.add_parser("eval", help="score a quantised model against the unquantised one on a text")
    e.add_argument("model", help="the model to score (a folder saved by quantize, or any MODEL)")
    e.add_argument("--reference", required=True, help="the unquantised model")
    e.add_argument("--text", nargs="+", default=None, metavar="FILE",
                   help="texts to score (UTF-8), a row each; default: a licence, CPython's language reference and "
                        "the coreutils manual pages, three kinds of text a calibration rarely holds all of")
    e.add_argument("--tokens", type=int, default=2048, help="score at most this many tokens of each text")
    e.add_argument("--window", type=int, default=256, help="tokens per scored window")
    e.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's)")
    e.set_defaults(run=cmd_eval)
    s = sub.add_parser("serve", help="an OpenAI-compatible HTTP server (needs the extra 'serve')")
    _serve_options(s)
    s.set_defaults(run=cmd_serve)
    args = ap.parse_args(argv)
    code = None
    try:
        code = args.run(args)
    except ValueError as e:
        print(f"zeb-trellis: {e}", file=sys.stderr)
        code = 2
    except KeyboardInterrupt:
        code = 130
    finally:
        import torch.distributed as dist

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
