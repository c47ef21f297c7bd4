"""Independent NumPy reference of the packed trellis format and the layers built on it.

Written from the format's definitions, not from the kernels' loops:

* a packed matrix is a flat array of 16-bit words; the words of a 32x32 group
  (four 16x16 tiles) are stored lane by lane, lane l owning 2R words that read
  little-endian form one integer V;
* the chunk of a tile (slot s) in lane l is bits [8Rs, 8Rs + 8R) of V; the tile's
  bit stream is its 32 chunks in lane order, each written most significant bit
  first, read circularly;
* state n of a tile is the 16-bit window of that stream starting at bit R*n;
* state j of lane l = n // 8 sits at tile row (l >> 2) + 8*((j >> 1) & 1) and
  tile column 2*(l & 3) + (j & 1) + 8*(j >> 2); slot = submi + 2*subki;
* the 3INST code: h = s*89226354 + 64248484 (mod 2^32), r = (h & 0x8FFF8FFF) ^
  0x3B603B60, value = fp16(fp16(r & 0xFFFF) + fp16(r >> 16)).
"""

import numpy as np


def decode_3inst(states):
    """fp32 value of each 16-bit trellis state (any integer array)."""
    s = np.asarray(states, dtype=np.uint64)
    h = (s * 89226354 + 64248484) & 0xFFFFFFFF
    r = (h & 0x8FFF8FFF) ^ 0x3B603B60
    lo = (r & 0xFFFF).astype(np.uint16).view(np.float16).astype(np.float64)
    hi = (r >> 16).astype(np.uint16).view(np.float16).astype(np.float64)
    # The sum of two such halves is exact in float64; one rounding to fp16.
    return (lo + hi).astype(np.float16).astype(np.float32)


def tile_streams(packed, m, k, R):
    """Bit streams of every tile: uint8 array (m/32, k/32, 4 slots, 256*R bits)."""
    words = np.ascontiguousarray(np.asarray(packed)).view(np.uint16).reshape(m // 32, k // 32, 32, 2 * R)
    # Bits of V, least significant first: word w contributes bits 16w .. 16w+15.
    vbits = np.unpackbits(words.astype("<u2").view(np.uint8), axis=-1, bitorder="little")
    streams = []
    for slot in range(4):
        chunk = vbits[..., 8 * R * slot: 8 * R * (slot + 1)][..., ::-1]  # MSB first
        streams.append(chunk.reshape(m // 32, k // 32, 256 * R))
    return np.stack(streams, axis=2)


def matrix_states(packed, m, k, R):
    """The 16-bit state of every weight, as an (m, k) int64 array."""
    streams = tile_streams(packed, m, k, R)
    n = np.arange(256)
    window = (R * n[:, None] + np.arange(16)[None, :]) % (256 * R)   # (256, 16)
    bits = streams[..., window].astype(np.int64)                     # (P, Gc, 4, 256, 16)
    states = (bits << (15 - np.arange(16))).sum(-1)                  # (P, Gc, 4, 256)
    lane, j = n // 8, n % 8
    tr = (lane >> 2) + 8 * ((j >> 1) & 1)
    tc = 2 * (lane & 3) + (j & 1) + 8 * (j >> 2)
    out = np.empty((m, k), dtype=np.int64)
    for slot in range(4):
        submi, subki = slot % 2, slot // 2
        for p in range(m // 32):
            rows = 32 * p + 16 * submi + tr
            for G in range(k // 32):
                out[rows, 32 * G + 16 * subki + tc] = states[p, G, slot]
    return out


def decompress(packed, m, k, R):
    """The fp32 weight matrix (every value an exact fp16)."""
    return decode_3inst(matrix_states(packed, m, k, R))


def hadamard(n):
    """Sylvester Hadamard matrix divided by sqrt(n), float64: H[i][j] = (-1)^popcount(i & j)."""
    i = np.arange(n)
    pop = np.vectorize(lambda v: bin(v).count("1"))(i[:, None] & i[None, :])
    return np.where(pop % 2 == 0, 1.0, -1.0) / np.sqrt(n)


def blockdiag(n, meta):
    """The n x n block-diagonal transform of a meta table (rows {offset, bs, ...})."""
    T = np.eye(n)
    for offset, bs in np.asarray(meta)[:, :2]:
        T[offset:offset + bs, offset:offset + bs] = hadamard(int(bs))
    return T


def fused_linear(x, sv, su, W1, meta_n, meta_m, wscale, W2=None, inv_rs2=0.0):
    """y = su * H_m((w1*W1 + w2*W2) H_n(sv * x)) in float64, rows of x as inputs."""
    x = np.asarray(x, dtype=np.float64)
    n, m = W1.shape[1], W1.shape[0]
    xr = (x * np.asarray(sv, dtype=np.float64).reshape(-1)) @ blockdiag(n, meta_n).T
    W = wscale * W1.astype(np.float64)
    if W2 is not None:
        W = W + wscale * inv_rs2 * W2.astype(np.float64)
    y = (xr @ W.T) @ blockdiag(m, meta_m).T
    return y * np.asarray(su, dtype=np.float64).reshape(-1)


def random_packed(rng, m, k, R):
    """Random packed words as an int16 numpy array of the tensor's shape."""
    return rng.integers(-32768, 32768, size=((m // 16) * (k // 16), 16 * R), dtype=np.int16)


def meta_table(blocks):
    """int32 (nblocks, 4) meta table from (offset, bs) pairs."""
    rows = [(o, b, int(np.log2(b)) if b > 0 else 0, 0) for o, b in blocks]
    return np.asarray(rows, dtype=np.int32).reshape(-1, 4)


def head_activations(x, levels=8191):
    """The int8 head's rounding of activations, row by row in float32: q = round(x * (L / max|x|)) within
    +-L, scale = max|x| / L (an all-zero row: scale 0; a row with an infinity or NaN: scale NaN, q = 0)."""
    x = np.asarray(x, dtype=np.float32)
    top = np.abs(x).max(axis=1)
    finite = np.isfinite(x).all(axis=1)
    ok = finite & (top > 0)
    inv = np.where(ok, np.float32(levels) / np.where(ok, top, 1), 0).astype(np.float32)
    q = np.clip(np.rint((x * inv[:, None]).astype(np.float32)), -levels, levels)
    q[~ok] = 0
    scale = np.where(finite, top / np.float32(levels), np.nan).astype(np.float32)
    return q.astype(np.int64), scale


def int8_head(x, weight, row_scale):
    """float64 logits of the int8 head: the exact integer products of the rounded activations with the int8
    weights, times both scales."""
    q, xs = head_activations(x)
    dots = q @ np.asarray(weight, dtype=np.int64).T
    return dots.astype(np.float64) * xs.astype(np.float64)[:, None] * np.asarray(row_scale, np.float64)[None, :]
