"""The models a program runs: a name made a model (a GGUF file, a folder, a hub id), the cache of quantised
models and its names, quantising as ``zeb-trellis quantize`` does (also on first use), and the start-up of a
model split over the processes torchrun started.

The cache (``$ZEB_TRELLIS_CACHE``, default ``~/.cache/zeb_trellis``) names every entry by ``cache_entry``: a
readable name and label around a digest of everything that determines the entry, so that a change to any of it
names another entry instead of reusing a stale one.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Union

import torch.distributed as dist

from ..formats.folder import is_folder, quantization_config
from ..formats.packed_files import PackedFiles
from ..modules import TrellisMoEGroups
from ..pipeline.run import Names, Result, Settings, quantize
from . import layer_split
from .decoder import Decoder, Stage
from .decoder_adapter import decoder_adapter
from .own_text import write_text
from .row_split import communication, init_from_environment, shard_decoder
from .sources import ModelParts, hub_folder, is_hub_id, load_model, read_saved, save_model


def first_rank() -> bool:
    """Whether this process speaks: always, unless it is one of several that torchrun started."""
    return os.environ.get("RANK", "0") == "0"


def say(msg: str) -> None:
    """A progress line on standard error, from the first process only."""
    if first_rank():
        print(msg, file=sys.stderr, flush=True)


def cache_dir() -> Path:
    """Where downloaded and quantised models are kept: ``$ZEB_TRELLIS_CACHE`` or ``~/.cache/zeb_trellis``."""
    return Path(os.environ.get("ZEB_TRELLIS_CACHE") or Path.home() / ".cache" / "zeb_trellis")


def cache_entry(name: str, inputs: Sequence[object], label: str = "", suffix: str = "") -> Path:
    """The cache's one naming scheme: ``{name}-{digest of inputs}[-{label}]{suffix}`` in ``cache_dir()``.
    ``name`` and ``label`` are for people; ``inputs`` (values whose ``repr`` is stable: strings, numbers,
    dataclasses of them) are everything that determines what the entry holds."""
    digest = hashlib.sha256(repr(tuple(inputs)).encode()).hexdigest()[:16]
    return cache_dir() / (f"{name}-{digest}" + (f"-{label}" if label else "") + suffix)


def source_key(path: Path) -> str:
    """Names a model source by its path, size and modification time (a changed file is quantised again)."""
    p = path.resolve()
    stats = [(str(f), f.stat().st_size, f.stat().st_mtime_ns) for f in ([p] if p.is_file() else sorted(p.iterdir()))]
    return hashlib.sha256(repr(stats).encode()).hexdigest()[:16]


def resolve(model: str) -> Path:
    """The file or folder of MODEL: a path, or the id of a Hugging Face hub model (from the local Hugging Face
    cache, downloaded into it first when it is not there)."""
    path = Path(model)
    if path.exists():
        return path
    if is_hub_id(model):
        return hub_folder(model)
    raise ValueError(f"{path}: no such file or folder")


def read_texts(files: Sequence[Union[str, Path]]) -> str:
    """The UTF-8 text of the files, one after another (``ValueError`` naming a file that is not)."""
    text = ""
    for name in files:
        try:
            text += Path(name).read_bytes().decode("utf-8")
        except UnicodeDecodeError as e:
            raise ValueError(f"{name}: not UTF-8 text ({e})")
        except OSError as e:
            raise ValueError(f"{name}: {e.strerror}")
    return text


OWN_TEXT_TOKENS = 32768
"""Tokens of its own text a model writes for its calibration when the user gives none."""
FIT_BLOCKS_WINDOWS = 32
"""Calibration windows below which ldlq quantises all at once unless block fitting is asked for: block
fitting holds some windows out to choose the values it keeps, and on a few windows it follows the text more
than the model."""


@dataclass
class Quantization:
    """How ``zeb-trellis quantize`` quantises a model; the defaults are its defaults (and what quantising on
    first use runs).  The pipeline's own settings take ``Settings``' defaults.

    ``calib``: calibration text files, at most ``calib_tokens`` tokens of them; ``own_text``: tokens of text the
    unquantised model writes itself for its calibration (None: ``OWN_TEXT_TOKENS`` without ``calib``, none
    with it); ``fit_blocks``: None lets ldlq fit block by block when the calibration fills
    ``FIT_BLOCKS_WINDOWS`` windows."""

    bits: Union[int, float] = Settings.bits
    mode: str = "ldlq"
    calib: List[str] = field(default_factory=list)
    calib_tokens: int = 65536
    own_text: Optional[int] = None
    fit_blocks: Optional[bool] = None
    fit_passes: int = Settings.fit_passes
    finetune_steps: int = Settings.finetune_steps
    lr: float = Settings.lr
    seed: int = Settings.seed
    sensitivity_tokens: int = Settings.sensitivity_tokens

    def own_tokens(self) -> int:
        return self.own_text if self.own_text is not None else 0 if self.calib else OWN_TEXT_TOKENS

    def settings(self, names: Optional[Names] = None) -> Settings:
        """The pipeline's settings, checked (``ValueError`` naming the settings as ``names`` does)."""
        names = Names() if names is None else names
        if self.own_tokens() < 0:
            raise ValueError(f"{names.of('own_text')}: a number of tokens >= 0, got {self.own_tokens()}")
        settings = Settings(bits=self.bits, mode=self.mode, finetune_steps=self.finetune_steps, lr=self.lr,
                            seed=self.seed, sensitivity_tokens=self.sensitivity_tokens,
                            fit_blocks=bool(self.fit_blocks), fit_passes=self.fit_passes)
        settings.check(bool(self.calib) or self.own_tokens() > 0, names)
        return settings


OWN_TEXT = "own-text-5"
"""Names how ``write_text`` samples, in the key of its cached text: change it when that changes."""


def own_text(parts: ModelParts, dec: Decoder, tokens: int, window: int, seed: int) -> List[int]:
    """The text the unquantised model writes for its own calibration (``write_text``), kept in the cache per
    model source, length, window and seed, so that quantising the model again does not write it again."""
    source = Path(parts.source)
    entry = None
    if source.exists():
        entry = cache_entry(source.resolve().name + "-own-text", (source_key(source), OWN_TEXT, tokens, window, seed),
                            suffix=".json")
        try:
            kept = json.loads(entry.read_text())
            if isinstance(kept, list) and kept and all(
                    isinstance(t, int) and 0 <= t < parts.cfg.vocab_size for t in kept):
                return kept
        except (OSError, ValueError):
            pass   # not there, or not whole: written again
    ids = write_text(dec, parts.tokenizer, tokens, window=window, seed=seed, progress=first_rank())
    if entry is not None:
        try:
            entry.parent.mkdir(parents=True, exist_ok=True)
            part = entry.with_name(f".{entry.name}.{os.getpid()}")
            part.write_text(json.dumps(ids))
            part.replace(entry)   # whole or not at all, for a process reading it meanwhile
        except OSError:
            pass   # a cache that cannot be written costs the next run the time, nothing else
    return ids


@dataclass
class Quantized:
    """What ``quantize_and_save`` did: the pipeline's result, the quantization_config saved, the tokens of
    its own text the model wrote."""

    result: Result
    qconfig: Dict[str, object]
    own_tokens: int


def quantize_and_save(parts: ModelParts, how: Quantization, folder: Union[str, Path], source: str,
                      names: Optional[Names] = None, progress: Callable[[str], None] = say) -> Quantized:
    """Quantises every projection of an unquantised model as ``how`` says and saves it in ``folder`` (read by
    the commands, ``read_saved`` and transformers' ``from_pretrained``); ``source`` names the model there."""
    settings = how.settings(names)
    if parts.modules:
        raise ValueError(f"{source}: already quantised")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)   # before minutes of work: a folder that cannot be made fails now
    dec = parts.decoder()
    settings.window = min(settings.window, parts.cfg.context)
    ids = parts.tokenizer.encode(read_texts(how.calib))[: how.calib_tokens] if how.calib else []
    if how.calib:
        progress(f"calibration text: {len(ids)} tokens")
    needs_text = how.mode != "plain" or how.finetune_steps or isinstance(how.bits, float)
    own: List[int] = []
    own_seconds = 0.0
    if needs_text and how.own_tokens():
        t0 = time.perf_counter()
        own = own_text(parts, dec, how.own_tokens(), settings.window, how.seed)
        own_seconds = time.perf_counter() - t0
        progress(f"calibration text the model wrote itself: {len(own)} tokens in {own_seconds:.0f} s")
    ids += own
    if how.fit_blocks is None and how.mode == "ldlq":
        settings.fit_blocks = len(ids) // settings.window >= FIT_BLOCKS_WINDOWS
        if not settings.fit_blocks:
            progress(f"quantising without fitting the blocks: {len(ids)} calibration tokens are too few to fit "
                     f"them on (that takes {FIT_BLOCKS_WINDOWS} windows of {settings.window})")
    # the finished blocks' packed words wait in files of a hidden folder inside it until it is written
    with tempfile.TemporaryDirectory(prefix=".packed-blocks-", dir=folder) as waiting:
        result = quantize(decoder_adapter(dec), ids, settings, progress=first_rank(),
                          keep_block=PackedFiles(waiting))
        qconfig = quantization_config(result.bits, budget=how.bits if isinstance(how.bits, float) else None,
                                      mode=how.mode, finetune_steps=how.finetune_steps, dense=result.skipped,
                                      source=source, calibration=[Path(f).name for f in how.calib],
                                      own_text_tokens=len(own), fit_blocks=settings.fit_blocks,
                                      **({"fit_passes": settings.fit_passes} if settings.fit_blocks else {}))
        t0 = time.perf_counter()
        save_model(folder, dec, parts.tokenizer, qconfig)
    # every stage in the one account, in the order they ran
    result.seconds = {**({"own text": own_seconds} if own else {}), **result.seconds,
                      "saving": time.perf_counter() - t0}
    return Quantized(result, qconfig, len(own))


FIRST_USE = "quantize-defaults-1"
"""Names what quantising on first use runs, beside ``Quantization``'s and ``Settings``' defaults in the cache
key: change it when that changes in a way their values do not show."""


def quantized_entry(path: Path, bits: int, quant_seed: int) -> Path:
    """The cache entry of a model source quantised on first use at ``bits`` with ``quant_seed``."""
    defaults = (FIRST_USE, Quantization(), Settings())
    return cache_entry(path.resolve().name, (source_key(path), quant_seed, defaults), f"R{bits}")


def quantized_on_first_use(model: str, bits: int, quant_seed: int = 0) -> bool:
    """Whether ``load(model, bits, quant_seed)`` finds the model already quantised in the cache."""
    return is_folder(quantized_entry(resolve(model), bits, quant_seed))


def load(model: str, bits: Optional[int] = None, quant_seed: int = 0, stage: Optional[Stage] = None,
         progress: Callable[[str], None] = say, mapped: bool = False) -> ModelParts:
    """The model's parts, its projections quantised at ``bits`` when given; with ``stage``
    (``models.decoder.Stage``), of the decoder layers it gives only (a model that is still to be quantised
    is read whole once for that).

    An unquantised model is quantised as ``zeb-trellis quantize`` does by default, its signs and sampled
    text drawn from ``quant_seed``, which takes minutes: the result is kept in the cache (``quantized_entry``)
    and later runs load it in seconds.  A GGUF file is read (memory-mapped) and dequantised on every run
    rather than kept as a float copy the size of the model in fp32.  A model to be quantised (here, or by the
    caller when ``mapped``) keeps a Hugging Face folder's weights mapped in their own dtype
    (``sources.load_model``): each layer is made float32 only while it is quantised.
    """
    path = resolve(model)
    t0 = time.perf_counter()
    entry = quantized_entry(path, bits, quant_seed) if bits is not None else None
    if entry is not None and is_folder(entry):
        progress(f"loading the quantised model cached in {entry} ...")
        parts = read_saved(entry, stage)
    else:
        progress(f"loading {path} ...")
        parts = load_model(path, stage if bits is None or is_folder(path) else None, mapped or entry is not None)
    if entry is not None and not parts.modules:
        progress(f"quantising {len(parts.decoder().linear_layers())} projections at R = {bits} once, with the "
                 f"defaults of `zeb-trellis quantize` (ldlq on text the model writes itself), which takes "
                 f"minutes; kept in {entry}. `zeb-trellis quantize` gives control over how.")
        quantize_and_save(parts, Quantization(bits=bits, seed=quant_seed), entry, model, progress=progress)
        parts = read_saved(entry, stage)
    progress(f"loaded in {time.perf_counter() - t0:.1f} s: {parts.cfg.arch}, {parts.cfg.n_layers} layers, "
             f"dim {parts.cfg.dim}, vocab {parts.cfg.vocab_size}"
             + (f", {parts.cfg.n_experts} experts ({parts.cfg.n_experts_used} a token)" if parts.cfg.n_experts else "")
             + (f", projections at R = {_widths(parts.modules.values())}" if parts.modules else ""))
    return parts


def _widths(modules) -> str:
    """The widths quantised projections have, for people: "4", or "3 and 4" (a budget's)."""
    bits = set()
    for m in modules:
        blocks = m.blocks if isinstance(m, TrellisMoEGroups) else [m]
        bits.update(r for b in blocks for r in (b.bits, getattr(b, "w2_bits", b.bits)))
    *most, last = sorted(bits)
    return f"{', '.join(map(str, most))} and {last}" if most else str(last)


@dataclass
class Group:
    """A model loaded by the processes of a group (one process: ``world`` 1): its parts, the group's size,
    how it is split (``"layers"`` or ``"rows"``) and, split by layers, each process's layer count."""

    parts: ModelParts
    world: int = 1
    how: str = "layers"
    sizes: Optional[List[int]] = None

    def split(self, dec: Decoder, progress: Callable[[str], None] = say) -> None:
        """Splits a decoder of the parts over the group's processes, in place (nothing with one process)."""
        if self.world == 1:
            return
        rank = dist.get_rank()
        if self.how == "layers":
            layer_split.split_layers(dec, rank, self.sizes)
            progress(f"split over {self.world} processes by layers: {layer_split.describe(dec, rank)}; "
                     f"{self.world} broadcasts of one hidden state ({4 * dec.cfg.dim} bytes) per token")
        else:
            whole = shard_decoder(dec, rank, self.world)
            comm = communication(dec, self.world)
            progress(f"split over {self.world} processes by rows: {comm['all_gathers']} all-gathers and "
                     f"{comm['bytes_received'] / 1024:.0f} KiB received per token and process"
                     + (f"; kept whole: {', '.join(whole)}" if whole else ""))


def _stage_sizes(layers_per_process: Optional[str], world: int) -> Callable[[int], List[int]]:
    """For a split by layers: the number of layers of each process as a function of the model's layer count,
    from ``layers_per_process`` ("N,N,...") or in proportion to the processes' available memory (gathered now,
    before anything is loaded)."""
    if layers_per_process:
        return lambda n: layer_split.parse_stages(layers_per_process, n, world)
    shares = layer_split.memory_shares()
    return lambda n: layer_split.stage_sizes(n, shares)


def load_group(model: str, bits: Optional[int] = None, quant_seed: int = 0, how: str = "layers",
               layers_per_process: Optional[str] = None, progress: Callable[[str], None] = say) -> Group:
    """``load`` in every process torchrun started (or in this one alone): the processes join one group, and
    the first one loads first, so that only it parses or quantises into the cache while the others wait.
    Split by layers (``how``), each process reads only the layers it runs."""
    rank, world = init_from_environment(timeout_s=4 * 3600)
    if world == 1:
        return Group(load(model, bits, quant_seed, progress=progress), 1, how)
    stage, sizes_of = None, None
    if how == "layers":
        sizes_of = _stage_sizes(layers_per_process, world)

        def stage(n: int) -> range:
            counts = sizes_of(n)
            return range(sum(counts[:rank]), sum(counts[:rank + 1]))
    if rank > 0:
        dist.barrier()
    parts = load(model, bits, quant_seed, stage, progress)
    if rank == 0:
        dist.barrier()
    return Group(parts, world, how, None if sizes_of is None else sizes_of(parts.cfg.n_layers))


__all__ = ["first_rank", "say", "cache_dir", "cache_entry", "source_key", "resolve", "read_texts",
           "OWN_TEXT_TOKENS", "FIT_BLOCKS_WINDOWS", "Quantization", "Quantized", "quantize_and_save",
           "quantized_entry", "load", "Group", "load_group"]
