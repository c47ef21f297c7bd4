"""What the pipeline needs of a model: its linear layers and a way to run it on token ids."""

from __future__ import annotations

import fnmatch
from dataclasses import dataclass, field
from typing import Callable, ContextManager, Dict, Iterable, List, Optional, Sequence, Tuple

from torch import Tensor, nn

from ..tiers import kernel_supported

OUTPUT_KINDS = ("logits", "hidden")


@dataclass
class ModelAdapter:
    """A model as the pipeline sees it.

    ``layers()``: (name, module) of the linear layers to quantise; ``set_layer(name, module)`` replaces one.
    ``output(ids)``: the 1-D token ids run from position 0 as one window -> (T, vocab) logits or (T, dim)
    hidden states (``kind``), under the caller's grad mode.  ``run(ids)``: the same run where only the
    layers' inputs matter (it may skip the head).  ``leaf_inputs()``: a context in which the first
    activations of every run are a leaf that requires grad, so that every layer's output gets a gradient.
    ``norms()``: (name, tensor) of the normalisation weights fine-tuning may move.
    ``skipped``: linear layers left dense, with why.  ``context``: the most positions one run may hold
    (None: no limit).  ``blocks``: the model as a stack of blocks, where the pipeline can quantise it block
    by block (None: it cannot).  ``tied_inputs``: groups of layers that must share one input sign vector
    (the experts of one fused mixture-of-experts block, for each of its two projections): the pipeline
    quantises each group's layers with one seed and in no mode that moves their input scales apart.
    """

    module: nn.Module
    kind: str
    layers: Callable[[], List[Tuple[str, nn.Module]]]
    set_layer: Callable[[str, nn.Module], None]
    output: Callable[[Tensor], Tensor]
    run: Callable[[Tensor], None]
    leaf_inputs: Callable[[], ContextManager[None]]
    norms: Callable[[], List[Tuple[str, Tensor]]]
    skipped: Dict[str, str]
    context: Optional[int] = None
    blocks: Optional["BlockStack"] = None
    tied_inputs: List[List[str]] = field(default_factory=list)

    def __post_init__(self) -> None:
        if self.kind not in OUTPUT_KINDS:
            raise ValueError(f"output kind must be one of {', '.join(OUTPUT_KINDS)}, got {self.kind!r}")


@dataclass
class BlockStack:
    """A model as blocks that run one after another on hidden states.

    ``embed(ids)``: the first block's input (T, dim) for a window of token ids from position 0.
    ``run(i, x)``: block i on x (B, T, dim), B windows of one length from position 0, under the caller's grad
    mode and without keeping state between calls.  ``groups(i)``: the names of block i's linear layers, in
    groups quantised together, in the order the block uses them: those that read the same input, or the
    experts of one of the adapter's ``tied_inputs`` groups (each reads the rows routed to it).  ``norms(i)``:
    block i's normalisation weights.  ``head(x)``: the logits (B, T, vocab) of the last block's outputs x,
    under the caller's grad mode (None: the pipeline takes logits from ``ModelAdapter.output`` only).
    ``routers(i)``: block i's routers, the dense linear layers that choose its experts (fitted with the block,
    never quantised; None: no block has one).
    """

    count: int
    embed: Callable[[Tensor], Tensor]
    run: Callable[[int, Tensor], Tensor]
    groups: Callable[[int], List[List[str]]]
    norms: Callable[[int], List[Tensor]]
    head: Optional[Callable[[Tensor], Tensor]] = None
    routers: Optional[Callable[[int], List[nn.Linear]]] = None


def matches(name: str, patterns: Iterable[str]) -> bool:
    """Whether a dotted layer name matches a glob pattern, equals a name or ends with ``.name``."""
    return any(fnmatch.fnmatchcase(name, p) or name == p or name.endswith("." + p) for p in patterns)


def head_name(model: nn.Module) -> Optional[str]:
    head = model.get_output_embeddings() if hasattr(model, "get_output_embeddings") else None
    return next((n for n, m in model.named_modules() if m is head), None) if head is not None else None


def select_linear_layers(model: nn.Module, skip: Sequence[str] = (), with_head: bool = False
                         ) -> Tuple[List[str], Dict[str, str]]:
    """Names of the ``nn.Linear`` layers the kernels take, and {name: reason} of those they don't.

    Left out: names matching ``skip``, the output embeddings (the head, often tied to the input
    embeddings) unless ``with_head``, and shapes the kernels refuse (out_features a multiple of 32,
    in_features of 64).
    """
    head = head_name(model)
    take, skipped = [], {}
    for name, mod in model.named_modules():
        if not isinstance(mod, nn.Linear):
            continue
        if name == head and not with_head:
            skipped[name] = "output head (name it in bits_per_layer to quantise it)"
        elif matches(name, skip):
            skipped[name] = "skipped by request"
        elif not kernel_supported(mod.out_features, mod.in_features):
            skipped[name] = (f"shape {mod.out_features} x {mod.in_features}: the kernels need out % 32 == 0 "
                             "and in % 64 == 0")
        else:
            take.append(name)
    return take, skipped


def replace_module(model: nn.Module, name: str, module: nn.Module) -> None:
    parent_name, _, attr = name.rpartition(".")
    parent = model.get_submodule(parent_name) if parent_name else model
    setattr(parent, attr, module)


def norm_weights(model: nn.Module) -> List[Tuple[str, Tensor]]:
    """The weights (and LayerNorm biases) of a model's normalisation layers: modules whose class is
    ``nn.LayerNorm`` or whose name ends in "Norm" (RMSNorm of every family)."""
    out = []
    for name, mod in model.named_modules():
        if isinstance(mod, nn.LayerNorm) or type(mod).__name__.endswith("Norm"):
            for attr in ("weight", "bias"):
                t = getattr(mod, attr, None)
                if isinstance(t, Tensor) and t.is_floating_point():
                    out.append((f"{name}.{attr}", t))
    return out
