"""A float64 Llama-family decoder written from the definitions, for checking the package's decoder.

No cache, no batching, no shortcuts: every position attends to itself and the
positions before it; rotary embeddings rotate (x_i, x_{i + d/2}) of each head
by pos * base^(-2i/d); grouped-query attention repeats each key/value head for
n_heads / n_kv_heads query heads; a layer whose ``cfg.rope_layers`` flag is 0
rotates nothing.
"""

import numpy as np


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def rope(x, pos, base):
    """x: (T, heads, d); pairs (i, i + d/2)."""
    d = x.shape[-1]
    inv = base ** (-np.arange(d // 2) * 2.0 / d)
    ang = pos[:, None] * inv[None, :]                  # (T, d/2)
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate((a * c - b * s, a * s + b * c), axis=-1)


def logits(cfg, weights, ids):
    """(T, vocab) float64 logits of the token ids; weights: dict of numpy arrays (the decoder's names)."""
    W = {k: np.asarray(v, dtype=np.float64) for k, v in weights.items()}
    T = len(ids)
    hd, nh, nkv = cfg.head_dim, cfg.n_heads, cfg.n_kv_heads
    x = W["embed"][np.asarray(ids)]
    pos = np.arange(T, dtype=np.float64)
    causal = np.tril(np.ones((T, T), dtype=bool))
    for i in range(cfg.n_layers):
        p = f"layers.{i}."

        def lin(name, h):
            y = h @ W[p + name].T
            return y + W[p + name + ".bias"] if p + name + ".bias" in W else y

        h = rms_norm(x, W[p + "attn_norm"], cfg.norm_eps)
        q, k = lin("q_proj", h).reshape(T, nh, hd), lin("k_proj", h).reshape(T, nkv, hd)
        if cfg.rope_layers is None or cfg.rope_layers[i]:
            q, k = rope(q, pos, cfg.rope_base), rope(k, pos, cfg.rope_base)
        v = lin("v_proj", h).reshape(T, nkv, hd)
        heads = []
        for j in range(nh):
            g = j // (nh // nkv)
            score = q[:, j] @ k[:, g].T / np.sqrt(hd)
            score = np.where(causal, score, -np.inf)
            score = np.exp(score - score.max(-1, keepdims=True))
            heads.append((score / score.sum(-1, keepdims=True)) @ v[:, g])
        x = x + np.concatenate(heads, axis=-1) @ W[p + "o_proj"].T
        h = rms_norm(x, W[p + "ffn_norm"], cfg.norm_eps)
        gate = h @ W[p + "gate_proj"].T
        x = x + (gate / (1 + np.exp(-gate)) * (h @ W[p + "up_proj"].T)) @ W[p + "down_proj"].T
    x = rms_norm(x, W["norm"], cfg.norm_eps)
    return x @ (W["embed"] if cfg.tie_embeddings else W["head"]).T
