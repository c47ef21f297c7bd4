"""A lean decoder for the Llama family (Llama, SmolLM, SmolLM3, Qwen2, GraniteMoE), built for fast generation.

Every shape of the per-token step is fixed: the key/value cache is allocated
once (``setup_cache``) for at most ``max_seq`` positions, attention always
reads the whole cache with a mask over the positions not yet written, so the
step can be compiled once (``torch.compile(fullgraph=True)``) and run for every
token.  Rotary embeddings use the Hugging Face layout (each head's first and
second halves form the pairs); weights in the GGUF layout are converted when
they are read (``gguf_file``).  A layer may apply no rotary embedding at all
(``DecoderConfig.rope_layers``: SmolLM3 leaves every fourth layer without
one), so its queries and keys carry no position.

Beside that step, ``forward_rows`` runs rows of different sequences in one
call, each row at positions of its own in a cache slot of its own (a server's
batch of requests): each row gets the bits it would get as the only row of a
call (``exact_product``), so a sequence's tokens do not depend on what else
runs beside it.

Weights come as a dict of float tensors with these names (``n`` = layer):
``embed`` (vocab, dim), ``norm`` (dim,), ``head`` (vocab, dim; absent when
tied to ``embed``), ``layers.n.attn_norm``, ``layers.n.ffn_norm`` (dim,),
``layers.n.{q,k,v,o,gate,up,down}_proj`` (out, in) and, with attention
biases, ``layers.n.{q,k,v}_proj.bias``.  A layer of a mixture of experts
(``DecoderConfig.n_experts`` > 0) has no gate, up or down projection but
``layers.n.router`` (experts, dim), ``layers.n.experts.w13`` (experts,
2 * ffn_dim, dim; each expert's gate above its up) and ``layers.n.experts.w2``
(experts, dim, ffn_dim) (``moe_block``); a quantised one comes as a ready
``TrellisMoE`` module, ``layers.n.experts``.  GraniteMoE's four multipliers
(``embedding_scale``, ``attention_scale``, ``residual_scale``,
``logit_scale``) sit on the config, their defaults those of Llama.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import contextlib
import functools
import math
import os
import re

import torch
import torch.nn.functional as F
from torch import Tensor, nn

from ..modules import TrellisLinear
from .kv_pages import PageTable
from .memory import bytes_per_position, cache_budget, memory_room, size_text
from .moe_block import EXPERT_KINDS, Experts, MoE, pack

PROJECTIONS = ("q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj")
ATTENTION_PROJECTIONS = PROJECTIONS[:4]
"""The projections every layer has; a layer of a mixture of experts has its experts in place of the rest."""
PROJECTION_GROUPS = (("q_proj", "k_proj", "v_proj"), ("o_proj",), ("gate_proj", "up_proj"), ("down_proj",))
"""The projections of a block by shared input, in the order the block uses them."""
HEAD_FORMATS = ("float", "int8")


@dataclass
class DecoderConfig:
    """The shape of a Llama-family decoder."""

    vocab_size: int
    dim: int
    n_layers: int
    n_heads: int
    n_kv_heads: int
    ffn_dim: int
    norm_eps: float = 1e-5
    rope_base: float = 10000.0
    context: int = 2048
    head_dim: int = 0                 # 0: dim // n_heads
    attention_bias: bool = False      # Qwen2: biases on q, k and v
    tie_embeddings: bool = True
    arch: str = "llama"
    bos_id: Optional[int] = None
    eos_ids: List[int] = field(default_factory=list)
    # 1 where layer i rotates its queries and keys, 0 where it does not (SmolLM3); None: every layer does
    rope_layers: Optional[List[int]] = None
    n_experts: int = 0                # experts per layer; 0: a dense gated MLP
    n_experts_used: int = 0           # experts each token is routed to (1..n_experts with experts)
    embedding_scale: float = 1.0      # the embeddings are multiplied by it
    attention_scale: Optional[float] = None   # the attention's scale; None: 1 / sqrt(head_dim)
    residual_scale: float = 1.0       # each block half's output is multiplied by it before the residual add
    logit_scale: float = 1.0          # the logits are divided by it

    def __post_init__(self) -> None:
        if self.head_dim == 0 and self.n_heads > 0:
            self.head_dim = self.dim // self.n_heads
        problems = []
        if min(self.vocab_size, self.dim, self.n_layers, self.n_heads, self.n_kv_heads, self.ffn_dim,
               self.head_dim, self.context) <= 0:
            problems.append("sizes must be positive")
        elif self.n_heads % self.n_kv_heads:
            problems.append(f"{self.n_heads} attention heads do not share {self.n_kv_heads} key/value heads evenly")
        if self.head_dim % 2:
            problems.append(f"head_dim {self.head_dim} must be even for rotary embeddings")
        if self.rope_layers is not None:
            flags = self.rope_layers
            if not isinstance(flags, (list, tuple)) or len(flags) != self.n_layers:
                problems.append(f"rope_layers must be a list of one flag per layer ({self.n_layers}), got "
                                f"{len(flags) if isinstance(flags, (list, tuple)) else type(flags).__name__}")
            elif any(f not in (0, 1) or not isinstance(f, int) for f in flags):
                problems.append(f"rope_layers must hold 0 or 1 for each layer, got "
                                f"{next(f for f in flags if f not in (0, 1) or not isinstance(f, int))!r}")
            else:
                self.rope_layers = [int(f) for f in flags]
        problems += self._expert_problems() + self._multiplier_problems()
        if problems:
            raise ValueError(f"unsupported decoder config: {'; '.join(problems)}")

    def _expert_problems(self) -> List[str]:
        E, k = self.n_experts, self.n_experts_used
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in (E, k)):
            return [f"expert counts must be integers, got {E!r} and {k!r}"]
        if E < 0:
            return [f"the number of experts must be >= 0, got {E}"]
        if E == 0 and k != 0:
            return [f"{k} experts used per token without experts"]
        if E > 0 and not 1 <= k <= E:
            return [f"the experts used per token must be 1..{E} (the experts), got {k}"]
        return []

    def _multiplier_problems(self) -> List[str]:
        out = []
        for name in ("embedding_scale", "attention_scale", "residual_scale", "logit_scale"):
            v = getattr(self, name)
            if v is None and name == "attention_scale":
                continue
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or v <= 0:
                out.append(f"{name} must be a finite number > 0, got {v!r}")
            else:
                setattr(self, name, float(v))
        return out

    def rotary(self, layer: int) -> bool:
        """Whether decoder layer ``layer`` applies rotary embeddings to its queries and keys."""
        return self.rope_layers is None or bool(self.rope_layers[layer])

    @property
    def scaled(self) -> bool:
        """Whether any of the four multipliers differs from Llama's (the native step is then given them)."""
        return (self.embedding_scale, self.attention_scale, self.residual_scale, self.logit_scale) != \
            (1.0, None, 1.0, 1.0)


def config_of(source: str, **fields: Any) -> DecoderConfig:
    """A DecoderConfig whose refusal names the file it came from."""
    try:
        return DecoderConfig(**fields)
    except ValueError as e:
        raise ValueError(f"{source}: {e}") from None


_LAYER_INDEX = re.compile(r"(?:^|\.)layers\.(\d+)\.")


def layer_of(name: str) -> Optional[int]:
    """The decoder layer a tensor or module belongs to (``layers.{i}.`` in this package's names, or
    ``model.layers.{i}.`` in Hugging Face's), or None for the embedding, the final norm and the head."""
    m = _LAYER_INDEX.search(name)
    return int(m.group(1)) if m else None


Stage = Callable[[int], range]
"""Given a model's number of decoder layers, the layers one process reads and runs (a model split by layers)."""


def in_layers(name: str, held: Optional[range]) -> bool:
    """Whether a process that holds the decoder layers ``held`` (None: all of them) needs this tensor."""
    i = layer_of(name)
    return held is None or i is None or i in held


def expected_shapes(cfg: DecoderConfig, held: Optional[range] = None) -> Dict[str, Tuple[int, ...]]:
    """The name and shape of every weight a decoder of this config needs (of the layers ``held`` only, when
    given: a process that runs one stage of a model split by layers)."""
    hd = cfg.head_dim
    out = {"embed": (cfg.vocab_size, cfg.dim), "norm": (cfg.dim,)}
    if not cfg.tie_embeddings:
        out["head"] = (cfg.vocab_size, cfg.dim)
    proj = {"q_proj": (cfg.n_heads * hd, cfg.dim), "k_proj": (cfg.n_kv_heads * hd, cfg.dim),
            "v_proj": (cfg.n_kv_heads * hd, cfg.dim), "o_proj": (cfg.dim, cfg.n_heads * hd)}
    E = cfg.n_experts
    if E:
        proj.update({"router": (E, cfg.dim), "experts.w13": (E, 2 * cfg.ffn_dim, cfg.dim),
                     "experts.w2": (E, cfg.dim, cfg.ffn_dim)})
    else:
        proj.update({"gate_proj": (cfg.ffn_dim, cfg.dim), "up_proj": (cfg.ffn_dim, cfg.dim),
                     "down_proj": (cfg.dim, cfg.ffn_dim)})
    for i in range(cfg.n_layers) if held is None else held:
        out[f"layers.{i}.attn_norm"] = (cfg.dim,)
        out[f"layers.{i}.ffn_norm"] = (cfg.dim,)
        for p, shape in proj.items():
            out[f"layers.{i}.{p}"] = shape
        if cfg.attention_bias:
            for p in ("q_proj", "k_proj", "v_proj"):
                out[f"layers.{i}.{p}.bias"] = (proj[p][0],)
    return out


def check_held(cfg: DecoderConfig, held: Optional[range], source: str = "model") -> None:
    if held is not None and not (0 <= held.start < held.stop <= cfg.n_layers and held.step == 1):
        raise ValueError(f"{source}: layers {held.start}..{held.stop - 1} are not a run of the config's "
                         f"{cfg.n_layers} layers")


def check_weights(cfg: DecoderConfig, weights: Dict[str, Tensor], source: str = "model",
                  given: Optional[Dict[str, nn.Module]] = None, held: Optional[range] = None) -> None:
    """Raises ValueError naming the first missing tensor or the first tensor of the wrong shape.

    Projections in ``given`` (ready modules, with their biases) need no tensors.  ``held``: only these
    layers' tensors are needed (the others are another process's).
    """
    check_held(cfg, held, source)
    # every layer has tensors, so a config with more layers than the weights hold is refused before a
    # table of (perhaps billions of) expected names is built for it
    present = {layer_of(k) for k in [*weights, *(given or {})]} - {None}
    wanted = cfg.n_layers if held is None else len(held)
    if wanted > len(present):
        raise ValueError(f"{source}: the config has {cfg.n_layers} layers, the weights hold {len(present)}"
                         + ("" if held is None else f" of the {wanted} this process runs"))
    for name, shape in expected_shapes(cfg, held).items():
        fused = (given or {}).get(name.rsplit(".", 1)[0]) if ".experts." in name else None
        if fused is not None:
            got = tuple(getattr(fused, a, None) for a in ("num_experts", "hidden_size", "intermediate_size"))
            if got != (cfg.n_experts, cfg.dim, cfg.ffn_dim):
                raise ValueError(f"{source}: experts {name.rsplit('.', 1)[0]!r} are {got[0]} of {got[1]} -> "
                                 f"{got[2]}, expected {cfg.n_experts} of {cfg.dim} -> {cfg.ffn_dim}")
            continue
        mod = (given or {}).get(name)
        if mod is not None:
            got = (getattr(mod, "out_features", None), getattr(mod, "in_features", None))
            if got != shape:
                raise ValueError(f"{source}: layer {name!r} is {got[0]} x {got[1]}, expected {shape[0]} x {shape[1]}")
            continue
        if given and name.endswith(".bias") and name[:-5] in given:
            continue
        t = weights.get(name)
        if t is None:
            raise ValueError(f"{source}: tensor {name!r} is missing")
        if tuple(t.shape) != shape:
            raise ValueError(f"{source}: tensor {name!r} has shape {tuple(t.shape)}, expected {shape}")


class RMSNorm(nn.Module):
    def __init__(self, weight: Tensor, eps: float) -> None:
        super().__init__()
        self.weight = nn.Parameter(weight.float().contiguous(), requires_grad=False)
        self.eps = eps

    def forward(self, x: Tensor) -> Tensor:
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


SIXTEEN_BITS = (torch.bfloat16, torch.float16)
"""The dtypes a weight may keep from its source: every value is exact in float32."""


def kept_or_float(t: Tensor) -> Tensor:
    """A tensor as a decoder holds it: in its 16-bit dtype where it has one (``SIXTEEN_BITS``), else float32."""
    return t if t.dtype in SIXTEEN_BITS else t.float().contiguous()


class _WidenedLinear(torch.autograd.Function):
    """x @ w.T + bias with a 16-bit w widened to float32 for the product alone, forward and backward: a graph
    through a whole model keeps its 16-bit weights, not float32 copies of them."""

    @staticmethod
    def forward(ctx: Any, x: Tensor, w: Tensor, bias: Optional[Tensor]) -> Tensor:
        ctx.save_for_backward(w)
        ctx.with_bias = bias is not None
        return F.linear(x, w.float(), bias)

    @staticmethod
    def backward(ctx: Any, g: Tensor) -> Tuple[Optional[Tensor], None, Optional[Tensor]]:
        (w,) = ctx.saved_tensors
        gx = g.matmul(w.float()) if ctx.needs_input_grad[0] else None
        gb = g.reshape(-1, g.shape[-1]).sum(0) if ctx.with_bias and ctx.needs_input_grad[2] else None
        return gx, None, gb


class Linear16(nn.Module):
    """A projection whose weight stays in its source's 16-bit dtype (and, read from a mapped file, in the file):
    each product widens it to float32, so the outputs are those of an ``nn.Linear`` of the float32 weight."""

    def __init__(self, weight: Tensor, bias: Optional[Tensor] = None) -> None:
        super().__init__()
        self.out_features, self.in_features = weight.shape
        self.weight = nn.Parameter(weight, requires_grad=False)
        self.bias = None if bias is None else nn.Parameter(bias.float().contiguous(), requires_grad=False)
        self.widen = True

    def forward(self, x: Tensor) -> Tensor:
        if self.widen:
            return _WidenedLinear.apply(x, self.weight, self.bias)
        y = F.linear(x.to(self.weight.dtype), self.weight).float()
        return y if self.bias is None else y + self.bias


@contextlib.contextmanager
def in_source_precision(model: nn.Module) -> Iterator[None]:
    """Runs the ``Linear16`` projections of a model in their own 16-bit precision (inputs rounded to it, no
    float32 copy of any weight made) while the context lasts: for sampling text from an unquantised model,
    where each step reads every weight and the bits of the float32 products do not matter."""
    layers = [m for m in model.modules() if isinstance(m, Linear16)]
    for m in layers:
        m.widen = False
    try:
        yield
    finally:
        for m in layers:
            m.widen = True


def _linear(weight: Tensor, bias: Optional[Tensor] = None) -> nn.Module:
    """A dense projection: ``Linear16`` for a 16-bit weight, else an ``nn.Linear`` in float32."""
    if weight.dtype in SIXTEEN_BITS:
        return Linear16(weight, bias)
    lin = nn.Linear(weight.shape[1], weight.shape[0], bias=bias is not None)
    lin.weight = nn.Parameter(weight.float().contiguous(), requires_grad=False)
    if bias is not None:
        lin.bias = nn.Parameter(bias.float().contiguous(), requires_grad=False)
    return lin


class Int8Head(nn.Module):
    """The output head as int8 weights with one scale per row (per vocabulary entry).

    The head is read whole on every generated token; int8 reads a quarter of
    the bytes of fp32.  The product (``torch.ops.zeb_trellis.int8_linear``,
    the same kernel as the native decode step's head) rounds each row of
    activations to 14-bit integers on a scale of its own, sums the integer
    products exactly and scales the sums: the activations' rounding is
    negligible beside the weights' (the logits' distribution moves as far from
    the fp32 head's as with unrounded activations).
    """

    def __init__(self, weight: Tensor) -> None:
        super().__init__()
        self.out_features, self.in_features = weight.shape
        q = torch.empty(weight.shape, dtype=torch.int8)
        scale = torch.empty(weight.shape[0], dtype=torch.bfloat16)
        # a few thousand rows at a time: a float32 copy of a 128k-token vocabulary's head is a gigabyte
        for a in range(0, weight.shape[0], 4096):
            w = weight[a:a + 4096].detach().float()
            amax = w.abs().amax(1).clamp_min(1e-30)
            # bfloat16 scales rounded up, so that no weight leaves -127..127
            scale[a:a + 4096] = (amax / 127 * (1 + 2 ** -8)).to(torch.bfloat16)
            q[a:a + 4096] = torch.round(w / scale[a:a + 4096].float()[:, None]).clamp_(-127, 127).to(torch.int8)
        self.register_buffer("weight_int8", q)
        self.register_buffer("scale", scale)
        self.register_buffer("scale_f32", scale.float(), persistent=False)

    def rows(self, a: int, b: int) -> "Int8Head":
        """The head of output rows [a, b) (the same weights and scales)."""
        part = Int8Head.__new__(Int8Head)
        nn.Module.__init__(part)
        part.in_features, part.out_features = self.in_features, b - a
        part.register_buffer("weight_int8", self.weight_int8[a:b].clone())
        part.register_buffer("scale", self.scale[a:b].clone())
        part.register_buffer("scale_f32", self.scale_f32[a:b].clone(), persistent=False)
        return part

    def forward(self, x: Tensor) -> Tensor:
        flat = x.reshape(-1, self.in_features).float().contiguous()
        y = torch.ops.zeb_trellis.int8_linear(flat, self.weight_int8, self.scale_f32)
        return y.reshape(*x.shape[:-1], self.out_features)


def make_head(weight: Tensor, fmt: str) -> nn.Module:
    """The output head in one of HEAD_FORMATS: "float" (fp32) or "int8" (per-row scales)."""
    if fmt == "float":
        return _linear(weight)
    if fmt == "int8":
        return Int8Head(weight)
    raise ValueError(f"head format must be one of {', '.join(HEAD_FORMATS)}, got {fmt!r}")


def exact_rows(module: nn.Module) -> Optional[int]:
    """The most rows ``module`` takes in one call with each row's output bit for bit what it would be as the
    only row of a call; None for any number.

    The int8 head sums integers, exactly, row by row.  A quantised layer's kernels up to the fused operator's
    batch limit (``ZEB_TRELLIS_CPU_BATCH_MAX``, at most 8) give every row the matrix-vector product's bits;
    above it the matrix is decoded and multiplied densely, as a dense layer always is, and a dense product's
    sums are blocked by the number of rows.
    """
    if isinstance(module, Int8Head):
        return None
    if isinstance(module, TrellisLinear):
        return _batch_limit()
    return 1


@functools.lru_cache(maxsize=None)
def _batch_limit() -> int:
    """The fused operator's batch limit, read as it reads it (once per process)."""
    env = os.environ.get("ZEB_TRELLIS_CPU_BATCH_MAX")
    if env is None:
        return 8
    number = re.match(r"\s*[+-]?\d+", env)   # strtoll's reading: the leading integer, 0 without one
    value = int(number.group()) if number else 0
    return min(8, value if value > 0 else 1)


def exact_product(module: nn.Module, x: Tensor) -> Tensor:
    """module(x) for x (B, T, in), B sequences of T tokens, with no call taking more of them together than
    ``exact_rows`` allows: each sequence's output has the bits of a call on that sequence alone."""
    B, T = x.shape[0], x.shape[1]
    limit = exact_rows(module)
    together = B if limit is None else max(1, limit // T)
    if together >= B:
        return module(x)
    # each group copied into a fresh tensor, so that no kernel sees another alignment than a call of its own
    return torch.cat([module(x[i:i + together].clone()) for i in range(0, B, together)])


Product = Callable[[nn.Module, Tensor], Tensor]
"""How a block applies a projection to its input: a plain call, or ``exact_product``."""


def _call(module: nn.Module, x: Tensor) -> Tensor:
    return module(x)


def rotate_half(x: Tensor) -> Tensor:
    a, b = x.chunk(2, dim=-1)
    return torch.cat((-b, a), dim=-1)


def attention(q: Tensor, keys: Tensor, values: Tensor, mask: Optional[Tensor], scale: Optional[float] = None
              ) -> Tensor:
    """Softmax attention of q (B, H, T, hd) over the cache (B, KV, S, hd) where mask (1, 1, T, S) is True
    (None: every position); head h reads key/value head h // (H / KV).  ``scale``: of the scores (None:
    1 / sqrt(hd)).

    A prompt goes through torch's fused attention.  One query row (the per-token step) is written as plain
    products, which the compiled step fuses with the scaling, the mask and the softmax: for one row the
    fused kernel costs more in set-up than in work.
    """
    B, H, T, hd = q.shape
    if T > 1:
        return F.scaled_dot_product_attention(q, keys, values, attn_mask=mask, enable_gqa=True, scale=scale)
    KV, S = keys.shape[1], keys.shape[2]
    G = H // KV
    scores = torch.matmul(q.reshape(B, KV, G * T, hd), keys.transpose(-1, -2)).view(B, KV, G, T, S)
    scores = scores * (hd ** -0.5 if scale is None else scale)
    if mask is not None:
        scores = scores.masked_fill(~mask[:, :, None], float("-inf"))
    out = torch.matmul(torch.softmax(scores, dim=-1).view(B, KV, G * T, S), values)
    return out.view(B, H, T, hd)


CACHE_DTYPES = (torch.float32, torch.bfloat16, torch.float16)
"""What keys and values may be stored as (read as fp32; the native step takes the first two); ``KV_DTYPE`` is
what generation and serving use."""
KV_DTYPE = torch.bfloat16
"""Half the bytes of fp32 at a next-token KL far below the quantisation's; bf16 rather than fp16 for fp32's
range (no key overflows) and a conversion that is a shift."""


class KVCache(nn.Module):
    """Keys and values of one layer in a pool of pages: (pages, kv heads, page_size, head_dim) in ``dtype``,
    read as fp32.  The decoder's ``PageTable`` says which pages hold a slot's positions; a contiguous cache is
    one page of ``max_seq`` positions per slot, (batch, kv heads, max_seq, head_dim)."""

    def __init__(self, pages: int, n_kv_heads: int, page_size: int, head_dim: int,
                 dtype: torch.dtype = torch.float32) -> None:
        super().__init__()
        shape = (pages, n_kv_heads, page_size, head_dim)
        self.register_buffer("k", torch.zeros(shape, dtype=dtype), persistent=False)
        self.register_buffer("v", torch.zeros(shape, dtype=dtype), persistent=False)

    def update(self, pos: Tensor, k: Tensor, v: Tensor) -> Tuple[Tensor, Tensor]:
        """A contiguous cache's positions pos written for every slot; the whole cache, as k's dtype."""
        self.k.index_copy_(2, pos, k.to(self.k.dtype))
        self.v.index_copy_(2, pos, v.to(self.v.dtype))
        return self.k.to(k.dtype), self.v.to(v.dtype)

    def write(self, pages: Tensor, offsets: Tensor, k: Tensor, v: Tensor) -> None:
        """k and v (kv heads, T, head_dim) of T positions, at offsets[t] of pages[t]."""
        self.k[pages, :, offsets] = k.transpose(0, 1).to(self.k.dtype)
        self.v[pages, :, offsets] = v.transpose(0, 1).to(self.v.dtype)

    def read(self, pages: Tensor, end: int) -> Tuple[Tensor, Tensor]:
        """Positions 0 .. end - 1 of the sequence in these pages (in order): keys and values (1, kv heads, end,
        head_dim), fp32 and contiguous (the same tensors whatever the page size)."""
        def one(pool: Tensor) -> Tensor:
            kv, hd = pool.shape[1], pool.shape[3]
            return pool[pages].transpose(0, 1).reshape(1, kv, -1, hd)[:, :, :end].float().contiguous()
        return one(self.k), one(self.v)


class Block(nn.Module):
    """One decoder layer; ``rope``: whether it rotates its queries and keys (a layer without rotary
    embeddings attends by content alone).  Its feed-forward half is the gated MLP (``gate_proj``, ``up_proj``,
    ``down_proj``) or, with experts, ``moe`` (``moe_block.MoE``; None otherwise)."""

    def __init__(self, cfg: DecoderConfig, w: Dict[str, Tensor], given: Dict[str, nn.Module],
                 rope: bool = True) -> None:
        super().__init__()
        self.cfg = cfg
        self.rope = rope
        self.attn_norm = RMSNorm(w["attn_norm"], cfg.norm_eps)
        self.ffn_norm = RMSNorm(w["ffn_norm"], cfg.norm_eps)
        self.moe: Optional[MoE] = None
        for p in ATTENTION_PROJECTIONS if cfg.n_experts else PROJECTIONS:
            setattr(self, p, given[p] if p in given else _linear(w[p], w.get(f"{p}.bias")))
        if cfg.n_experts:
            experts = given.get("experts")
            if experts is None:
                experts = Experts(kept_or_float(w["experts.w13"]), kept_or_float(w["experts.w2"]), _linear)
            self.moe = MoE(w["router"], experts, cfg.n_experts_used)
        self.cache: Optional[KVCache] = None

    def projections(self) -> List[Tuple[str, nn.Module]]:
        """(name within the layer, module) of every projection: the attention's, then the MLP's or each
        expert's (``experts.{e}.w13`` for every expert, then ``experts.{e}.w2``), while they are modules of
        their own (not once packed into a ``TrellisMoE``)."""
        out = [(p, getattr(self, p)) for p in ATTENTION_PROJECTIONS]
        if self.moe is None:
            return out + [(p, getattr(self, p)) for p in PROJECTIONS[4:]]
        experts = self.moe.experts
        if isinstance(experts, Experts):
            out += [(f"experts.{e}.{kind}", m) for kind in EXPERT_KINDS for e, m in enumerate(getattr(experts, kind))]
        return out

    def set_projection(self, name: str, module: nn.Module) -> None:
        """Replaces the projection ``name`` of ``projections``."""
        parts = name.split(".")
        if len(parts) == 3 and parts[0] == "experts" and self.moe is not None and \
                isinstance(self.moe.experts, Experts) and parts[2] in EXPERT_KINDS:
            self.moe.experts.set(parts[2], int(parts[1]), module)
        elif len(parts) == 1 and hasattr(self, name) and name in PROJECTIONS:
            setattr(self, name, module)
        else:
            raise ValueError(f"no projection {name!r} in this layer")

    def _rotated_qkv(self, h: Tensor, cos: Tensor, sin: Tensor, product: Product) -> Tuple[Tensor, Tensor, Tensor]:
        """Queries and keys (rotary applied, in a layer that has it) and values of the normed input h (B, T, dim),
        by head."""
        cfg = self.cfg
        B, T, _ = h.shape
        q = product(self.q_proj, h).view(B, T, cfg.n_heads, cfg.head_dim).transpose(1, 2)
        k = product(self.k_proj, h).view(B, T, cfg.n_kv_heads, cfg.head_dim).transpose(1, 2)
        v = product(self.v_proj, h).view(B, T, cfg.n_kv_heads, cfg.head_dim).transpose(1, 2)
        if not self.rope:
            return q, k, v
        return q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin, v

    def _after_attention(self, x: Tensor, a: Tensor, product: Product) -> Tensor:
        """The residual stream x (B, T, dim) after the output projection of the attention a (B, H, T, hd)
        and the gated MLP."""
        B, T, _ = x.shape
        rs = self.cfg.residual_scale
        out = product(self.o_proj, a.transpose(1, 2).reshape(B, T, self.cfg.n_heads * self.cfg.head_dim))
        x = x + (out if rs == 1.0 else out * rs)
        h = self.ffn_norm(x)
        if self.moe is not None:
            out = product(self.moe, h)   # exact_product runs it a sequence at a time: routing groups its rows
        else:
            out = product(self.down_proj, F.silu(product(self.gate_proj, h)) * product(self.up_proj, h))
        return x + (out if rs == 1.0 else out * rs)

    def forward(self, x: Tensor, cos: Tensor, sin: Tensor, pos: Tensor, mask: Tensor) -> Tensor:
        q, k, v = self._rotated_qkv(self.attn_norm(x), cos, sin, _call)
        assert self.cache is not None, "setup_cache() first"
        keys, values = self.cache.update(pos, k, v)
        return self._after_attention(x, attention(q, keys, values, mask, self.cfg.attention_scale), _call)

    def forward_window(self, x: Tensor, cos: Tensor, sin: Tensor, mask: Tensor) -> Tensor:
        """x (B, T, dim) from position 0 with no cache: for fitting, where a cache written in place would tie
        one call's graph to the next."""
        q, k, v = self._rotated_qkv(self.attn_norm(x), cos, sin, _call)
        return self._after_attention(x, attention(q, k, v, mask, self.cfg.attention_scale), _call)

    def forward_rows(self, x: Tensor, cos: Tensor, sin: Tensor, pos: Tensor, slots: Sequence[int],
                     pages: Optional[PageTable] = None) -> Tensor:
        """``forward`` for B sequences of their own: row b of x (B, T, dim) is T tokens at positions pos[b]
        (B, T) of the sequence in cache slot slots[b], whose pages ``pages`` holds; cos and sin (B, 1, T,
        head_dim).

        Attention runs a row at a time over its own slot's positions up to its last one (no more: the
        shapes, and so the bits, are those of the sequence alone), the projections through
        ``exact_product``."""
        T = x.shape[1]
        q, k, v = self._rotated_qkv(self.attn_norm(x), cos, sin, exact_product)
        assert self.cache is not None and pages is not None, "setup_cache() or setup_pool() first"
        out = []
        for b, slot in enumerate(slots):
            p = pos[b]
            end = int(p[-1]) + 1
            self.cache.write(*pages.locate(slot, p), k[b], v[b])
            keys, values = self.cache.read(pages.table[slot, :pages.pages_for(end)], end)
            mask = None if T == 1 else (torch.arange(end) <= p[:, None])[None, None]
            out.append(attention(q[b:b + 1], keys, values, mask, self.cfg.attention_scale))
        return self._after_attention(x, torch.cat(out), exact_product)


class Elsewhere(nn.Module):
    """A decoder layer that another process runs (``owner``, when known): no weights and no cache; the hidden
    state passes through unchanged until the broadcast at the end of the stage that holds the layer replaces
    it."""

    def __init__(self, owner: Optional[int] = None) -> None:
        super().__init__()
        self.owner = owner

    def forward(self, x: Tensor, *_: object) -> Tensor:
        return x

    def forward_rows(self, x: Tensor, *_: object) -> Tensor:
        return x


class Decoder(nn.Module):
    """Token ids (batch, T) at positions ``pos`` (T,) -> logits (batch, T, vocab), keys and values cached.

    ``modules`` may give ready projections (for example quantised
    ``TrellisLinear`` layers) by name, ``layers.{i}.{q_proj,...}``; the others
    are built from ``weights``.  ``n_layers`` keeps only the first layers.  ``held``: the only layers this
    process runs, of a model split by layers across processes; the others are ``Elsewhere`` and need no weights.
    ``head`` is the output head's format (``HEAD_FORMATS``; ``set_head`` changes it).
    """

    def __init__(self, cfg: DecoderConfig, weights: Dict[str, Tensor], n_layers: Optional[int] = None,
                 modules: Optional[Dict[str, nn.Module]] = None, head: str = "float",
                 held: Optional[range] = None) -> None:
        super().__init__()
        modules = modules or {}
        check_weights(cfg, weights, given=modules, held=held)
        self.cfg = cfg
        n = cfg.n_layers if n_layers is None else min(n_layers, cfg.n_layers)
        # a 16-bit embedding stays as it is (looked up rows are widened): it is the largest tensor of a small model
        self.embed = nn.Parameter(kept_or_float(weights["embed"]), requires_grad=False)
        self.layers = nn.ModuleList(
            Block(cfg, {k.split(".", 2)[2]: v for k, v in weights.items() if k.startswith(f"layers.{i}.")},
                  {k.split(".", 2)[2]: m for k, m in modules.items() if k.startswith(f"layers.{i}.")},
                  cfg.rotary(i))
            if held is None or i in held else Elsewhere()
            for i in range(n))
        self.norm = RMSNorm(weights["norm"], cfg.norm_eps)
        # the float head weight stays (it is the embedding when tied) for saving and for set_head
        self.head_weight = self.embed if cfg.tie_embeddings else nn.Parameter(
            kept_or_float(weights["head"]), requires_grad=False)
        self.head_format = ""
        self.set_head(head)
        half = cfg.head_dim // 2
        self.register_buffer("inv_freq", cfg.rope_base ** (-torch.arange(half, dtype=torch.float64) * 2 /
                                                            cfg.head_dim), persistent=False)
        self.max_seq = 0
        self.batch = 0
        self.pages: Optional[PageTable] = None   # which pages of the caches hold each slot's positions
        # layer index -> the module run after it: the end of a stage when the layers are split across processes
        self.handoffs: Dict[int, nn.Module] = {}

    def embed_tokens(self, ids: Tensor) -> Tensor:
        """The float32 embeddings of token ids (any shape), times the config's ``embedding_scale``."""
        x = F.embedding(ids, self.embed).float()
        return x if self.cfg.embedding_scale == 1.0 else x * self.cfg.embedding_scale

    def scale_logits(self, logits: Tensor) -> Tensor:
        """The head's fp32 outputs divided by the config's ``logit_scale``: the model's logits."""
        logits = logits.float()
        return logits if self.cfg.logit_scale == 1.0 else logits / self.cfg.logit_scale

    def set_head(self, fmt: str) -> None:
        """Runs the output head in format fmt (``HEAD_FORMATS``) from now on."""
        if fmt != self.head_format:
            self.head = make_head(self.head_weight, fmt)
            self.head_format = fmt

    def setup_cache(self, max_seq: int, batch: int = 1, dtype: torch.dtype = torch.float32) -> None:
        """Allocates a contiguous key/value cache of ``batch`` slots of ``max_seq`` positions (at most the model's
        context) in ``dtype`` (``CACHE_DTYPES``) and the rotary and mask tables; every later call attends over
        exactly these shapes.  ValueError, before anything is allocated, when the cache does not fit in the
        memory this process may take."""
        self._check_cache(max_seq, dtype)
        if (max_seq == self.max_seq and batch == self.batch and self.pages is not None and self.pages.fixed
                and self._cache_dtype() == dtype):
            for layer in self._blocks():
                layer.cache.k.zero_()
                layer.cache.v.zero_()
            return
        self._allocate(PageTable.contiguous(batch, max_seq), dtype,
                       f"{batch} slot{'s' if batch > 1 else ''} of {max_seq} positions",
                       "ask for fewer positions: a shorter prompt or fewer new tokens (--max-tokens)")
        self.register_buffer("causal", torch.ones(max_seq, max_seq, dtype=torch.bool).tril(), persistent=False)

    def setup_pool(self, max_seq: int, slots: int, pages: int, page_size: int,
                   dtype: torch.dtype = torch.float32) -> None:
        """Allocates a key/value cache of ``pages`` pages of ``page_size`` positions in ``dtype``, shared by
        ``slots`` sequences of at most ``max_seq`` positions (at most the model's context) that take pages as
        they grow (``self.pages``): for ``forward_rows``.  ValueError, before anything is allocated, when it does
        not fit in the memory this process may take."""
        self._check_cache(max_seq, dtype)
        self._allocate(PageTable(pages, page_size, slots, max_seq), dtype,
                       f"{pages} pages of {page_size} positions", "ask for fewer pages or a smaller budget")
        self.register_buffer("causal", None, persistent=False)   # forward_rows masks each row itself; a pool's sequences run through nothing else

    def _check_cache(self, max_seq: int, dtype: torch.dtype) -> None:
        if not 0 < max_seq <= self.cfg.context:
            raise ValueError(f"max_seq must be in 1..{self.cfg.context} (the model's context), got {max_seq}")
        if dtype not in CACHE_DTYPES:
            raise ValueError(f"a key/value cache is stored as one of {CACHE_DTYPES}, not {dtype}")

    def _blocks(self) -> List[Block]:
        return [layer for layer in self.layers if isinstance(layer, Block)]   # not those another process runs

    def _cache_dtype(self) -> Optional[torch.dtype]:
        blocks = self._blocks()
        return blocks[0].cache.k.dtype if blocks and blocks[0].cache is not None else None

    def cache_bytes(self, positions: int, dtype: torch.dtype) -> int:
        """The bytes of a key/value cache of ``positions`` positions in all (of this process's) layers."""
        return positions * bytes_per_position(len(self._blocks()), self.cfg.n_kv_heads, self.cfg.head_dim, dtype)

    def _held_bytes(self) -> int:
        return sum(layer.cache.k.nbytes + layer.cache.v.nbytes for layer in self._blocks() if layer.cache is not None)

    def positions_that_fit(self, dtype: torch.dtype, most: Optional[int] = None) -> int:
        """The most positions (of all slots together) of a key/value cache in dtype that this process can give
        memory to now (the cache it has counted as freed), at most ``most`` (default: the model's context)."""
        most = self.cfg.context if most is None else most
        budget = cache_budget()
        if budget is None:
            return most
        return min(most, (budget + self._held_bytes()) // max(1, self.cache_bytes(1, dtype)))

    def _allocate(self, pages: PageTable, dtype: torch.dtype, what: str, lower: str) -> None:
        blocks = self._blocks()
        need = self.cache_bytes(pages.pages * pages.page_size, dtype)
        held = self._held_bytes()
        budget = cache_budget()
        if budget is not None and need > budget + held:
            room, source = memory_room()
            raise ValueError(
                f"the key/value cache of {what} ({len(blocks)} layers, {self.cfg.n_kv_heads} key/value heads of "
                f"{self.cfg.head_dim}, {str(dtype).replace('torch.', '')}) needs {size_text(need)}, more than the "
                f"{size_text(budget + held)} this process can give it ({source} leaves {size_text(room)}); "
                f"{lower}")
        for layer in blocks:
            layer.cache = None   # the old caches go before the new ones are made
        for layer in blocks:
            layer.cache = KVCache(pages.pages, self.cfg.n_kv_heads, pages.page_size, self.cfg.head_dim, dtype)
        self.pages = pages
        self.max_seq, self.batch = pages.max_seq, pages.slots
        ang = torch.arange(pages.max_seq, dtype=torch.float64)[:, None] * self.inv_freq[None, :]
        ang = torch.cat((ang, ang), dim=-1)
        self.register_buffer("rope_cos", ang.cos().float(), persistent=False)
        self.register_buffer("rope_sin", ang.sin().float(), persistent=False)

    def forward(self, ids: Tensor, pos: Tensor, last_only: bool = False) -> Tensor:
        """Logits (batch, T, vocab); with last_only (batch, 1, vocab), the last position's alone (all that
        generation needs: the head is the largest product of a prompt)."""
        if self.pages is not None and not self.pages.fixed:
            raise ValueError("a paged cache is read by forward_rows; forward needs setup_cache's")
        x = self.embed_tokens(ids)
        cos, sin = self.rope_cos[pos], self.rope_sin[pos]
        mask = self.causal[pos][None, None]
        for i, layer in enumerate(self.layers):
            x = layer(x, cos, sin, pos, mask)
            if i in self.handoffs:
                x = self.handoffs[i](x)
        if last_only:
            x = x[:, -1:]
        return self.scale_logits(self.head(self.norm(x)))

    def forward_rows(self, ids: Tensor, pos: Tensor, slots: Sequence[int], last_only: bool = False) -> Tensor:
        """Logits (B, T, vocab) of B sequences of their own: row b of ids (B, T) is the sequence in cache slot
        slots[b] (of the ``batch`` that ``setup_cache`` allocated) at positions pos[b] (B, T), which must follow
        the positions already written in that slot.  With last_only (B, 1, vocab), each row's last position.

        Each row's logits have the bits they would have with that row alone in the call (in any slot), so a
        sequence generates the same tokens whatever runs beside it."""
        if len(slots) != ids.shape[0] or pos.shape != ids.shape:
            raise ValueError(f"forward_rows: ids {tuple(ids.shape)}, positions {tuple(pos.shape)} and "
                             f"{len(slots)} slots do not match")
        x = self.embed_tokens(ids)
        cos, sin = self.rope_cos[pos][:, None], self.rope_sin[pos][:, None]
        for i, layer in enumerate(self.layers):
            x = layer.forward_rows(x, cos, sin, pos, slots, self.pages)
            if i in self.handoffs:
                x = self.handoffs[i](x)
        if last_only:
            x = x[:, -1:]
        return self.scale_logits(exact_product(self.head, self.norm(x)))

    def cache_for_one_row(self, T: int) -> None:
        """A cache that holds one row of at least T positions: the one there is when it does (a cache set
        up for a batch of rows does not), else a new one of T."""
        if self.max_seq < T or self.batch != 1 or self.pages is None or not self.pages.fixed:
            self.setup_cache(T, 1)

    @torch.no_grad()
    def logits(self, ids: Tensor) -> Tensor:
        """(T, vocab) logits of the 1-D token ids from position 0, as one window (the cache grows to fit)."""
        T = ids.shape[0]
        self.cache_for_one_row(T)
        return self(ids[None], torch.arange(T))[0]

    def fresh_logits(self, ids: Tensor) -> Tensor:
        """(T, vocab) logits of the 1-D token ids from position 0 in a key/value cache allocated for this call,
        under the caller's grad mode: for training and gradient measurements, where the cache ``logits``
        reuses (written in place) would tie one backward to the graph of the call before.  The cache goes with
        the call (it holds the graph); the next call of either kind allocates its own again."""
        T = ids.shape[0]
        self.max_seq = 0
        try:
            self.setup_cache(T, 1)
            return self(ids[None], torch.arange(T))[0]
        finally:
            self.max_seq = 0
            self.pages = None
            for layer in self.layers:
                if isinstance(layer, Block):
                    layer.cache = None   # written under grad, it holds this call's graph: not kept past it

    def linear_layers(self) -> List[Tuple[str, nn.Module]]:
        """(name, module) of every projection, ``layers.{i}.{q_proj,...}`` and, in a mixture of experts whose
        experts are not packed yet, ``layers.{i}.experts.{e}.{w13,w2}`` (of the layers this process holds)."""
        return [(f"layers.{i}.{p}", m) for i, b in enumerate(self.layers) if isinstance(b, Block)
                for p, m in b.projections()]

    def set_linear(self, name: str, module: nn.Module) -> None:
        _, i, p = name.split(".", 2)
        self.layers[int(i)].set_projection(p, module)

    def expert_groups(self) -> List[List[str]]:
        """The projections that a fused block of experts shares one input sign vector across: per layer and
        kind, every expert's (``linear_layers``' names); none without experts or once they are packed."""
        return [[f"layers.{i}.experts.{e}.{kind}" for e in range(b.moe.experts.num_experts)]
                for i, b in enumerate(self.layers)
                if isinstance(b, Block) and b.moe is not None and isinstance(b.moe.experts, Experts)
                for kind in EXPERT_KINDS]

    def pack_experts(self) -> None:
        """Makes every layer's quantised experts one ``TrellisMoE`` (``moe_block.pack``; ValueError naming the
        layer and the expert when they are not all quantised alike).  Layers whose experts are all dense stay
        as they are."""
        for i, b in enumerate(self.layers):
            if isinstance(b, Block) and b.moe is not None and isinstance(b.moe.experts, Experts):
                mods = [m for kind in EXPERT_KINDS for m in getattr(b.moe.experts, kind)]
                if any(isinstance(m, TrellisLinear) for m in mods):
                    b.moe.experts = pack(b.moe.experts, f"layer {i}")

    @property
    def has_experts(self) -> bool:
        return self.cfg.n_experts > 0
