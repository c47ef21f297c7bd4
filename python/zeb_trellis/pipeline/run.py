"""The quantisation pipeline: calibrate -> (a bit budget) -> quantise -> (fine-tune), over a ModelAdapter."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

from torch import Tensor

from ..modules import valid_bits
from ..quant import DAMP, Quantizer, quantize_linear, quantize_many
from .adapter import ModelAdapter, matches
from .blockwise import NO_BLOCKS, PASSES, BlockFitReport, KeepBlock, block_layers, quantize_by_blocks
from .budget import allocate_bits, bits_per_weight, projection_shapes, sensitivity_from
from .defaults import LR, SENSITIVITY_TOKENS
from .fisher import output_fisher
from .finetune import FinetuneReport, finetune, plan, reference_targets
from .fitting import timed
from .moments import input_second_moments, shrink_to_pool
from .sequential import quantize_in_sequence

MODES = ("plain", "act", "ldlq")
"""Every mode the pipeline runs: the quantiser alone, error steered by the inputs' mean squares, error
feedback through their second moments."""
OFFERED_MODES = ("plain", "ldlq")
"""The modes the command and the transformers integration offer: "act" is the weaker of the two calibrated
ones, kept for comparing them."""
"""plain: the quantiser alone; act: input scales balanced against the calibration's mean squared inputs;
ldlq: error feedback through each layer's input second moment on the calibration."""


@dataclass
class Settings:
    """What the pipeline does.

    ``bits``: 2, 3 or 4 bits per weight for every layer, or a budget (a float, 2.0 to 4.0) of stored bits
    per weight spent layer by layer where measured sensitivity says it matters most.  ``bits_per_layer``:
    {name or glob pattern: bits} for layers that differ from ``bits`` (not with a budget).
    ``finetune_steps``: Adam steps fitting the continuous parameters afterwards (0: none).
    ``weigh_outputs``: calibrated modes spend each layer's precision across its output channels by their
    Fisher information, measured on ``sensitivity_tokens`` of the calibration (as a budget's sensitivity is).
    ``fit_blocks``: mode ldlq quantises block by block, fitting each block's continuous values and the weights
    it has not yet quantised to the unquantised block's outputs (``blockwise``; the model's adapter must
    have ``blocks``); layers outside the blocks are quantised afterwards as mode ldlq does.  ``fit_passes``:
    how many times each fitting goes over its windows.
    """

    bits: Union[int, float] = 4
    mode: str = "plain"
    finetune_steps: int = 0
    lr: float = LR
    seed: int = 0
    window: int = 256
    sensitivity_tokens: int = SENSITIVITY_TOKENS
    bits_per_layer: Optional[Mapping[str, int]] = None
    residual_bits: Optional[int] = None
    damp: float = DAMP
    overlap: Optional[int] = None
    weigh_outputs: bool = True
    fit_blocks: bool = False
    fit_passes: int = PASSES

    def check(self, has_calibration: bool, names: Optional["Names"] = None) -> None:
        """Refuses settings the pipeline cannot run (``ValueError``), naming the settings as ``names`` says the
        caller calls them (by default by these fields' names)."""
        names = Names() if names is None else names
        of, setting = names.of, names.setting
        budget = isinstance(self.bits, float)
        if self.mode not in MODES:
            raise ValueError(f"{of('mode')} must be one of {', '.join(MODES)}, got {self.mode!r}")
        if budget and not 2.0 <= self.bits <= 4.0:
            raise ValueError(f"a bit budget must be 2.0 to 4.0 bits per weight, got {self.bits}")
        if not budget and self.bits not in (2, 3, 4):
            raise ValueError(f"{of('bits')} must be 2, 3 or 4 (or a budget such as 2.5), got {self.bits!r}")
        if budget and self.bits_per_layer:
            raise ValueError(f"give either a bit budget or {of('bits_per_layer')}, not both")
        if self.finetune_steps < 0:
            raise ValueError(f"{of('finetune_steps')}: a number of steps >= 0, got {self.finetune_steps}")
        if not self.lr > 0:
            raise ValueError(f"{of('lr')}: a learning rate > 0, got {self.lr}")
        if self.window < 2:
            raise ValueError(f"{of('window')}: at least 2 tokens, got {self.window}")
        if self.fit_blocks and self.mode != "ldlq":
            ldlq = setting("mode", "ldlq")
            raise ValueError(f"{of('fit_blocks')} works with {ldlq} only (fitting block by block needs {ldlq}), "
                             f"got {setting('mode', self.mode)}")
        if self.fit_passes < 1:
            raise ValueError(f"{of('fit_passes')}: at least 1, got {self.fit_passes}")
        if not has_calibration:
            # the first of them the caller asked for: the one it can most easily do without
            needs = [what for what, on in (
                (of("finetune_steps"), self.finetune_steps > 0), ("a bit budget", budget),
                ("fitting block by block", self.fit_blocks),
                (setting("mode", self.mode), self.mode != "plain")) if on]
            if needs:
                raise ValueError(f"{needs[0]} needs calibration text" +
                                 (f": {names.calibration}" if names.calibration else ""))


@dataclass(frozen=True)
class Names:
    """How ``Settings.check`` names the settings in its messages: ``fields`` maps a field to the caller's name
    of it (a field it does not map is called by its own name), ``calibration`` says how the caller gives
    calibration text (if it takes some saying), and ``quoted`` writes a value as Python writes it
    (``mode 'ldlq'``) rather than as typed on a command line (``--mode ldlq``)."""

    fields: Mapping[str, str] = field(default_factory=dict)
    calibration: str = ""
    quoted: bool = True

    def of(self, name: str) -> str:
        return self.fields.get(name, name)

    def setting(self, name: str, value: Any) -> str:
        return f"{self.of(name)} {value!r}" if self.quoted else f"{self.of(name)} {value}"


@dataclass
class Result:
    """What the pipeline did: bits of every layer quantised, the layers left dense (with why), those ldlq
    or act never reached (quantised plain), the block fitting's and fine-tuning's reports, each stage's
    seconds and the stored bits per weight of the quantised layers."""

    bits: Dict[str, int] = field(default_factory=dict)
    skipped: Dict[str, str] = field(default_factory=dict)
    plain: List[str] = field(default_factory=list)
    blocks: Optional[BlockFitReport] = None
    finetune: Optional[FinetuneReport] = None
    seconds: Dict[str, float] = field(default_factory=dict)
    bits_per_weight: float = 0.0
    routed: Dict[str, int] = field(default_factory=dict)   # calibration rows each expert's projection saw


def _bits_of(name: str, settings: Settings, chosen: Optional[Mapping[str, int]]) -> int:
    if chosen is not None:
        return chosen[name]
    for pattern, b in (settings.bits_per_layer or {}).items():
        if matches(name, [pattern]):
            if not valid_bits(int(b), 2):
                raise ValueError(f"layer {name}: bits must be 2, 3 or 4, got {b}")
            return int(b)
    return int(settings.bits)


def quantize_layers(adapter: ModelAdapter, bits: Mapping[str, int], settings: Settings,
                    stats: Optional[Mapping[str, Tensor]] = None, progress: bool = True,
                    out_fisher: Optional[Dict[str, Tensor]] = None, quantizer: Quantizer = quantize_linear
                    ) -> List[str]:
    """Replaces each named layer by a ``TrellisLinear`` at its bits (biases kept), with error feedback
    (``stats`` second moments, mode ldlq) or balanced input scales (mean squared inputs, mode act) where
    ``stats`` has the layer, and output scales from ``out_fisher`` (the output channels' Fisher information)
    where it has the layer, each by ``quantizer`` (``quant.Quantizer``); the layers of each of the adapter's
    ``tied_inputs`` groups with one seed, so that they share their input sign vector.  Returns the names
    quantised without statistics."""
    mods = dict(adapter.layers())
    # a seed by the layer's place in the model, whichever layers this call quantises
    seeds = {n: settings.seed + j for j, n in enumerate(mods)}
    seeds.update({n: settings.seed + len(mods) + g for g, group in enumerate(adapter.tied_inputs) for n in group})
    options = {"damp": settings.damp} if settings.overlap is None else \
        {"damp": settings.damp, "overlap": settings.overlap}
    names = list(bits)
    fed = [n for n in names if stats is not None and n in stats]
    plain = [n for n in names if stats is None or n not in stats]
    key = "act_sq" if settings.mode == "act" else "hessian"
    done = {}
    for part, with_stats in ((fed, True), (plain, False)):
        if not part:
            continue
        # the statistics as they are (read layer by layer: a mixture of experts' shrunk moments are made then)
        extra = {key: stats} if with_stats else {}
        widths = {bits[n] for n in part}
        # one width: the progress bar names it
        # each weight made float32 when its turn comes: a model kept in 16 bits is never all float32 at once
        done.update(quantize_many(((n, mods[n].weight.detach().float()) for n in part),
                                  widths.pop() if len(widths) == 1 else 2, settings.residual_bits, total=len(part),
                                  seed=settings.seed, progress=progress, bits_per_layer={n: bits[n] for n in part},
                                  out_fisher=out_fisher, quantizer=quantizer, seeds=seeds, **extra, **options))
    for name in names:
        layer, _ = done[name]
        bias = getattr(mods[name], "bias", None)
        if bias is not None:
            layer.bias = bias.detach().float().clone()
        adapter.set_layer(name, layer)
    return plain if stats is not None else []


def quantize(adapter: ModelAdapter, ids: Optional[Sequence[int]], settings: Settings,
             progress: bool = True, shared: Optional[Dict[str, Any]] = None,
             quantizer: Quantizer = quantize_linear, keep_block: Optional[KeepBlock] = None) -> Result:
    """Quantises the adapter's layers in place, as ``settings`` say, with ``ids`` (token ids of calibration
    text) for the calibrated modes, a budget's sensitivity and fine-tuning.

    ``shared``: a dictionary that keeps what was measured on the unquantised model (second moments where
    the model is calibrated all at once, sensitivity, the reference's outputs): pass the same one to runs
    over copies of one model with the same ``ids`` and window, and each is measured once.  ``quantizer``:
    what quantises each layer (``quant.Quantizer``; a stand-in for the trellis code, say).  ``keep_block``: where
    a model quantised block by block keeps each block's packed words once the block is done (``KeepBlock``)."""
    shared = {} if shared is None else shared
    ids = [] if ids is None else [int(i) for i in ids]
    settings.check(len(ids) > 0)
    if adapter.context is not None and settings.window > adapter.context:
        settings = dataclasses.replace(settings, window=adapter.context)
    result = Result(skipped=dict(adapter.skipped))
    names = [n for n, _ in adapter.layers()]
    if not names:
        raise ValueError("the model has no linear layer the kernels take: " +
                         "; ".join(f"{n}: {why}" for n, why in list(result.skipped.items())[:5]))

    if settings.fit_blocks and adapter.blocks is None:
        raise ValueError(NO_BLOCKS)
    check_tied(adapter, settings)
    stats = None
    calibrated = settings.mode != "plain" and not settings.fit_blocks
    # calibrated without fitting, a model of blocks is quantised a block at a time (one block's moments held)
    in_sequence = calibrated and adapter.blocks is not None
    if calibrated and not in_sequence:
        with timed(result.seconds, "calibration"):
            key = f"moments {settings.mode} {settings.window}"
            if key not in shared:
                rows: Dict[str, int] = {}
                shared[key] = input_second_moments(adapter, ids, settings.window, diagonal=settings.mode == "act",
                                                   progress=progress, rows=rows)
                shared[key + " rows"] = rows
            stats = shared[key]
            if adapter.tied_inputs:
                rows = shared[key + " rows"]
                stats = shrink_to_pool(stats, rows, adapter.tied_inputs)
                result.routed = {n: rows.get(n, 0) for group in adapter.tied_inputs for n in group}
    chosen, fisher = None, None
    shapes = projection_shapes(adapter)
    budget = isinstance(settings.bits, float)
    weigh = settings.weigh_outputs and settings.mode != "plain"
    if budget or weigh:
        with timed(result.seconds, "output fisher"):
            key = f"output fisher {settings.window} {settings.sensitivity_tokens} {settings.seed}"
            if key not in shared:
                shared[key] = output_fisher(adapter, ids[: settings.sensitivity_tokens], settings.window, settings.seed,
                                            progress)
            fisher = shared[key]
            if budget:
                # each kind of a layer's experts at one width: an expert's sensitivity follows how often the
                # calibration text routes to it, a poor guide to the experts other text uses
                chosen = allocate_bits(shapes, sensitivity_from(adapter, fisher), settings.bits,
                                       together=adapter.tied_inputs)
    targets = None
    if settings.finetune_steps:
        # the reference's outputs come from the model itself before it is quantised: no second copy
        with timed(result.seconds, "reference outputs"):
            targets = shared.setdefault(f"targets {settings.window} {settings.seed}", {})
            reference_targets(adapter, plan(ids, settings.window, settings.finetune_steps, settings.seed), targets,
                              progress=progress)
    result.bits = {n: _bits_of(n, settings, chosen) for n in names}
    channels = fisher.channels if weigh else None
    if settings.fit_blocks:
        result.blocks = quantize_by_blocks(adapter, ids, result.bits, window=settings.window, seed=settings.seed,
                                           damp=settings.damp, residual_bits=settings.residual_bits,
                                           overlap=settings.overlap, out_fisher=channels,
                                           passes=settings.fit_passes, progress=progress, quantizer=quantizer,
                                           keep_block=keep_block)
        for name, seconds in result.blocks.seconds.items():
            result.seconds[name] = result.seconds.get(name, 0.0) + seconds
        result.routed = dict(result.blocks.routed)
        with timed(result.seconds, "tile search"):
            result.plain = result.blocks.plain + _quantize_outside_blocks(adapter, ids, result.bits, settings,
                                                                          channels, quantizer, progress)
    elif in_sequence:
        def quantize_block(block_bits: Dict[str, int], moments: Mapping[str, Tensor], rows: Dict[str, int]) -> None:
            tied = [g for g in adapter.tied_inputs if g[0] in block_bits]
            block_stats = shrink_to_pool(moments, rows, tied) if tied else moments
            with timed(result.seconds, "tile search"):
                result.plain += quantize_layers(adapter, block_bits, settings, block_stats, False, channels,
                                                quantizer)

        routed = quantize_in_sequence(adapter, ids, result.bits, settings.window, settings.mode == "act",
                                      quantize_block, result.seconds, progress, keep_block)
        result.routed = {n: routed.get(n, 0) for group in adapter.tied_inputs for n in group}
        with timed(result.seconds, "tile search"):
            result.plain += _quantize_outside_blocks(adapter, ids, result.bits, settings, channels, quantizer,
                                                     progress)
    else:
        with timed(result.seconds, "tile search"):
            result.plain = quantize_layers(adapter, result.bits, settings, stats, progress, channels, quantizer)
    if settings.finetune_steps:
        with timed(result.seconds, "fine-tuning"):
            result.finetune = finetune(adapter, None, ids, window=settings.window, steps=settings.finetune_steps,
                                       lr=settings.lr, seed=settings.seed, progress=progress, targets=targets)
    result.bits_per_weight = bits_per_weight(shapes, result.bits, {n: settings.residual_bits for n in result.bits})
    return result


def _quantize_outside_blocks(adapter: ModelAdapter, ids: Sequence[int], bits: Mapping[str, int], settings: Settings,
                             channels: Optional[Dict[str, Tensor]], quantizer: Quantizer, progress: bool) -> List[str]:
    """The layers of ``bits`` outside the blocks (an encoder's pooler, say), from the statistics of the model as
    quantised, once its blocks are; the names of those quantised without statistics."""
    inside = block_layers(adapter.blocks)
    rest = {n: b for n, b in bits.items() if n not in inside}
    if not rest:
        return []
    # hooks on those layers alone: the blocks' layers are quantised already
    outside = dataclasses.replace(adapter, layers=lambda: [(n, m) for n, m in adapter.layers() if n in rest])
    stats = input_second_moments(outside, ids, settings.window, diagonal=settings.mode == "act", progress=progress)
    return quantize_layers(adapter, rest, settings, stats, progress, channels, quantizer)


TIED = "experts that share one input sign vector (a fused mixture-of-experts block)"


def check_tied(adapter: ModelAdapter, settings: Settings) -> None:
    """Refuses what the fused experts cannot hold: each expert's input scales of its own (mode act), a second
    stage or input scales fitted apart (fine-tuning).  Block fitting fits one input gain per kind of expert; a
    budget gives each kind of a layer's experts one width (``bits_per_layer`` may give each expert its own)."""
    if not adapter.tied_inputs:
        return
    for what, on in (("mode 'act' (input scales of each layer's own)", settings.mode == "act"),
                     ("a second stage (residual_bits)", settings.residual_bits is not None),
                     ("fine-tuning (input scales fitted layer by layer)", settings.finetune_steps > 0)):
        if on:
            raise ValueError(f"{what} is not offered for a model with {TIED}")


def report_lines(result: Result) -> List[str]:
    """A short account of a run, for people."""
    counts = {r: sum(b == r for b in result.bits.values()) for r in (2, 3, 4)}
    lines = [f"{len(result.bits)} linear layers quantised (" +
             ", ".join(f"{c} at R = {r}" for r, c in counts.items() if c) +
             f"; {result.bits_per_weight:.3f} bits per weight stored), {len(result.skipped)} left dense"]
    lines += [f"  {name}: {why}" for name, why in result.skipped.items()]
    if result.plain:
        lines.append(f"  without calibration (never called on it): {', '.join(result.plain)}")
    if result.routed:
        # an expert's projections see the same tokens: one entry per expert
        experts: Dict[str, int] = {}
        for name, count in result.routed.items():
            experts[name.rsplit(".", 1)[0]] = count
        fewest = sorted(experts.items(), key=lambda kv: (kv[1], kv[0]))[:5]
        lines.append("experts with the fewest calibration tokens routed to them (their statistics shrunk most "
                     "towards their layer's): " + ", ".join(f"{n} {c}" for n, c in fewest))
    if result.seconds:
        lines.append("stages: " + ", ".join(f"{k} {v:.0f} s" for k, v in result.seconds.items()))
    return lines


__all__ = ["MODES", "OFFERED_MODES", "Settings", "Names", "Result", "quantize", "quantize_layers", "report_lines",
           "check_tied"]
