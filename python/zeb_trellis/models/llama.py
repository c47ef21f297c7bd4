"""A small Llama-style decoder in plain torch.

Grouped-query attention with rotary embeddings on adjacent pairs (as GGUF
stores the query and key projections), a SwiGLU MLP, RMSNorm, and the output
head tied to the token embedding.  Inputs are 1-D token ids; an optional
per-layer key/value cache serves generation.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import torch
import torch.nn.functional as F
from torch import Tensor, nn

PROJECTIONS = ("q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj")


@dataclass
class Config:
    vocab_size: int
    dim: int
    n_layers: int
    n_heads: int
    n_kv_heads: int
    ffn_dim: int
    norm_eps: float
    rope_base: float
    context: int

    @property
    def head_dim(self) -> int:
        return self.dim // self.n_heads


class RMSNorm(nn.Module):
    def __init__(self, weight: Tensor, eps: float) -> None:
        super().__init__()
        self.weight = nn.Parameter(weight, requires_grad=False)
        self.eps = eps

    def forward(self, x: Tensor) -> Tensor:
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def _linear(w: Tensor) -> nn.Linear:
    lin = nn.Linear(w.shape[1], w.shape[0], bias=False)
    lin.weight = nn.Parameter(w, requires_grad=False)
    return lin


class Block(nn.Module):
    def __init__(self, cfg: Config, w: Dict[str, Tensor]) -> None:
        super().__init__()
        self.cfg = cfg
        self.attn_norm = RMSNorm(w["attn_norm"], cfg.norm_eps)
        self.ffn_norm = RMSNorm(w["ffn_norm"], cfg.norm_eps)
        for p in PROJECTIONS:
            setattr(self, p, _linear(w[p]))

    def forward(self, x: Tensor, rope: Tuple[Tensor, Tensor], cache: Optional[List[Tensor]], pos0: int) -> Tensor:
        cfg = self.cfg
        T = x.shape[0]
        h = self.attn_norm(x)
        q = self.q_proj(h).view(T, cfg.n_heads, cfg.head_dim)
        k = self.k_proj(h).view(T, cfg.n_kv_heads, cfg.head_dim)
        v = self.v_proj(h).view(T, cfg.n_kv_heads, cfg.head_dim)
        q, k = _apply_rope(q, rope), _apply_rope(k, rope)
        if cache is not None:
            if cache:
                k = torch.cat((cache[0], k), 0)
                v = torch.cat((cache[1], v), 0)
            cache[:] = [k, v]
        rep = cfg.n_heads // cfg.n_kv_heads
        kh = k.repeat_interleave(rep, dim=1).transpose(0, 1)
        vh = v.repeat_interleave(rep, dim=1).transpose(0, 1)
        qh = q.transpose(0, 1)
        S = kh.shape[1]
        if T == 1:
            a = F.scaled_dot_product_attention(qh, kh, vh)
        elif S == T:
            a = F.scaled_dot_product_attention(qh, kh, vh, is_causal=True)
        else:
            mask = torch.ones(T, S, dtype=torch.bool).tril(S - T)
            a = F.scaled_dot_product_attention(qh, kh, vh, attn_mask=mask)
        x = x + self.o_proj(a.transpose(0, 1).reshape(T, cfg.dim))
        h = self.ffn_norm(x)
        return x + self.down_proj(F.silu(self.gate_proj(h)) * self.up_proj(h))


def _apply_rope(x: Tensor, rope: Tuple[Tensor, Tensor]) -> Tensor:
    """Rotates adjacent pairs (x[2i], x[2i+1]) by angle pos * base^(-2i/d)."""
    cos, sin = rope  # (T, d/2)
    xr = x.float().reshape(*x.shape[:-1], -1, 2)
    a, b = xr[..., 0], xr[..., 1]
    c, s = cos[:, None, :], sin[:, None, :]
    return torch.stack((a * c - b * s, a * s + b * c), dim=-1).reshape(x.shape)


class Llama(nn.Module):
    """The decoder: token embedding, blocks, final norm, tied output head.  Inputs are 1-D token ids."""

    def __init__(self, cfg: Config, weights: Dict[str, Tensor], n_layers: Optional[int] = None) -> None:
        super().__init__()
        self.cfg = cfg
        n = cfg.n_layers if n_layers is None else min(n_layers, cfg.n_layers)
        self.embed = nn.Parameter(weights["token_embd"], requires_grad=False)
        self.layers = nn.ModuleList(
            Block(cfg, {k.split(".", 2)[2]: v for k, v in weights.items() if k.startswith(f"layers.{i}.")})
            for i in range(n))
        self.norm = RMSNorm(weights["output_norm"], cfg.norm_eps)
        half = cfg.head_dim // 2
        self.register_buffer("inv_freq", cfg.rope_base ** (-torch.arange(half, dtype=torch.float64) * 2 /
                                                            cfg.head_dim), persistent=False)

    def _rope(self, pos0: int, T: int) -> Tuple[Tensor, Tensor]:
        ang = torch.arange(pos0, pos0 + T, dtype=torch.float64)[:, None] * self.inv_freq[None, :]
        return ang.cos().float(), ang.sin().float()

    @torch.no_grad()
    def forward(self, ids: Tensor, caches: Optional[List[List[Tensor]]] = None, pos0: int = 0) -> Tensor:
        """Logits (T, vocab) of the T token ids; with ``caches`` (one list per layer) keys and values are kept."""
        x = self.embed[ids]
        rope = self._rope(pos0, ids.shape[0])
        for i, layer in enumerate(self.layers):
            x = layer(x, rope, None if caches is None else caches[i], pos0)
        return self.norm(x) @ self.embed.t()

    def new_caches(self) -> List[List[Tensor]]:
        return [[] for _ in self.layers]

    @torch.no_grad()
    def generate(self, ids: Sequence[int], n_new: int, eos_id: Optional[int] = None) -> Tuple[List[int], float, float]:
        """Greedy generation; returns (new ids, prompt seconds, seconds per generated token)."""
        import time

        caches = self.new_caches()
        t0 = time.perf_counter()
        logits = self.forward(torch.tensor(list(ids)), caches, 0)
        t1 = time.perf_counter()
        out: List[int] = []
        pos = len(ids)
        nxt = int(logits[-1].argmax())
        t2 = time.perf_counter()
        for _ in range(n_new):
            out.append(nxt)
            if eos_id is not None and nxt == eos_id:
                break
            logits = self.forward(torch.tensor([nxt]), caches, pos)
            pos += 1
            nxt = int(logits[-1].argmax())
        t3 = time.perf_counter()
        return out, t1 - t0, (t3 - t2) / max(1, len(out))

    def linear_layers(self) -> List[Tuple[str, nn.Module]]:
        """(name, module) of every projection, ``layers.{i}.{q_proj,...}``."""
        return [(f"layers.{i}.{p}", getattr(b, p)) for i, b in enumerate(self.layers) for p in PROJECTIONS]

    def set_linear(self, name: str, module: nn.Module) -> None:
        _, i, p = name.split(".")
        setattr(self.layers[int(i)], p, module)
