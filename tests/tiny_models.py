"""Tiny random Llama-family models written as a Hugging Face-style folder and as a GGUF file.

SmolLM3 (arch "smollm3") has four layers, the fourth without rotary
embeddings, as llama.cpp's fixed step for that architecture has it.

Widths fit the kernels (outputs multiples of 32, inputs of 64) so that every
projection can be quantised.  The tokenizer is byte-level BPE over the 256
byte symbols, a few merges and three special tokens, in ChatML's names.
"""

import json

import numpy as np
import torch

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
MERGES = ["Ġ t", "h e", "Ġt he", "i n", "Ġ a"]
CHAT_TEMPLATE = ("{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
                 "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")


def byte_symbols():
    """The GPT-2 byte-to-unicode table, in byte order."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    table = dict(zip(bs, map(chr, cs)))
    return [table[b] for b in range(256)]


def vocabulary():
    """Tokens in id order: specials, the 256 byte symbols, the merged pairs."""
    return SPECIALS + byte_symbols() + [m.replace(" ", "") for m in MERGES]


CLASSES = {"llama": "LlamaForCausalLM", "qwen2": "Qwen2ForCausalLM", "smollm3": "SmolLM3ForCausalLM"}


def config(arch="llama", tie=True, context=128, **shape):
    """A tiny config.json; ``shape`` overrides its fields (``hidden_size=256``, say)."""
    tokens = vocabulary()
    out = {
        "architectures": [CLASSES[arch]],
        "vocab_size": len(tokens), "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
        "num_key_value_heads": 2, "intermediate_size": 128, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
        "max_position_embeddings": context, "tie_word_embeddings": tie, "bos_token_id": 0, "eos_token_id": 2,
    }
    if arch == "smollm3":
        out.update(num_hidden_layers=4, no_rope_layers=[1, 1, 1, 0])
    out.update(shape)
    return out


def hf_weights(cfg, seed=0):
    """Random float32 weights with Hugging Face names."""
    g = torch.Generator().manual_seed(seed)
    d, f, v, nl = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"], cfg["num_hidden_layers"]
    hd = d // cfg["num_attention_heads"]
    kv = cfg["num_key_value_heads"] * hd

    def r(*shape, scale=None):
        return torch.randn(*shape, generator=g) * (scale if scale is not None else shape[-1] ** -0.5)

    w = {"model.embed_tokens.weight": r(v, d, scale=1.0), "model.norm.weight": 1 + 0.1 * r(d, scale=1.0)}
    if not cfg["tie_word_embeddings"]:
        w["lm_head.weight"] = r(v, d)
    qwen = cfg["architectures"][0].startswith("Qwen2")
    for i in range(nl):
        p = f"model.layers.{i}."
        w[p + "input_layernorm.weight"] = 1 + 0.1 * r(d, scale=1.0)
        w[p + "post_attention_layernorm.weight"] = 1 + 0.1 * r(d, scale=1.0)
        for name, shape in (("self_attn.q_proj", (d, d)), ("self_attn.k_proj", (kv, d)), ("self_attn.v_proj", (kv, d)),
                            ("self_attn.o_proj", (d, d)), ("mlp.gate_proj", (f, d)), ("mlp.up_proj", (f, d)),
                            ("mlp.down_proj", (d, f))):
            w[p + name + ".weight"] = r(*shape)
            if qwen and name in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"):
                w[p + name + ".bias"] = 0.1 * r(shape[0], scale=1.0)
    return w


def tokenizer_json():
    from tokenizers import AddedToken, Tokenizer, decoders, models, pre_tokenizers

    tokens = vocabulary()
    vocab = {t: i for i, t in enumerate(tokens)}
    tk = Tokenizer(models.BPE(vocab=vocab, merges=[tuple(m.split(" ")) for m in MERGES]))
    tk.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Digits(individual_digits=True),
                                                pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)])
    tk.decoder = decoders.ByteLevel()
    tk.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in SPECIALS])
    return tk.to_str()


def write_hf_folder(folder, arch="llama", tie=True, seed=0, context=128, dtype=torch.float32, **shape):
    """A model folder: config.json, model.safetensors (weights in ``dtype``), tokenizer.json,
    tokenizer_config.json; ``shape`` overrides config fields."""
    from safetensors.torch import save_file

    folder.mkdir(parents=True, exist_ok=True)
    cfg = config(arch, tie, context, **shape)
    (folder / "config.json").write_text(json.dumps(cfg))
    save_file({k: v.to(dtype) for k, v in hf_weights(cfg, seed).items()}, str(folder / "model.safetensors"))
    (folder / "tokenizer.json").write_text(tokenizer_json())
    (folder / "tokenizer_config.json").write_text(json.dumps(
        {"bos_token": "<|endoftext|>", "eos_token": "<|im_end|>", "chat_template": CHAT_TEMPLATE}))
    return folder


def hf_to_gguf_rope(w, n_heads):
    """The GGUF layout of a llama query/key projection: each head's rotary pairs adjacent."""
    out, inp = w.shape
    return w.reshape(n_heads, 2, out // n_heads // 2, inp).swapaxes(1, 2).reshape(out, inp)


def write_gguf(path, arch="llama", tie=True, seed=0, context=128, header=None, edit_tensors=None):
    """The same model as write_hf_folder's, as a GGUF file (float32 tensors).

    header: config fields written in place of the model's (the weights keep their shapes), and "add_bos" for the
    tokenizer's tokenizer.ggml.add_bos_token;
    edit_tensors: a function given the {GGUF name: array} dict just before it is written."""
    base = config(arch, tie, context)
    w = {k: v.numpy() for k, v in hf_weights(base, seed).items()}
    cfg = {**base, **(header or {})}
    a = arch
    out = gguf_writer(path, a, cfg)
    names = {"model.embed_tokens.weight": "token_embd.weight", "model.norm.weight": "output_norm.weight",
             "lm_head.weight": "output.weight"}
    layer = {"input_layernorm": "attn_norm", "post_attention_layernorm": "ffn_norm", "self_attn.q_proj": "attn_q",
             "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v", "self_attn.o_proj": "attn_output",
             "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down"}
    tensors = {}
    for name, t in w.items():
        if name in names:
            tensors[names[name]] = np.ascontiguousarray(t, dtype=np.float32)
            continue
        parts = name.split(".")
        i, inner, kind = parts[2], ".".join(parts[3:-1]), parts[-1]
        if a in ("llama", "smollm3") and inner in ("self_attn.q_proj", "self_attn.k_proj"):
            heads = base["num_attention_heads" if inner.endswith("q_proj") else "num_key_value_heads"]
            t = hf_to_gguf_rope(t, heads)
        tensors[f"blk.{i}.{layer[inner]}.{kind}"] = np.ascontiguousarray(t, dtype=np.float32)
    write_gguf_file(out, edit_tensors(tensors) if edit_tensors else tensors)
    return path


def gguf_writer(path, arch, cfg):
    """A GGUF writer holding a config.json's shape (``cfg``, with "add_bos" for the tokenizer's
    tokenizer.ggml.add_bos_token) and the tiny tokenizer, ready for its tensors (``write_gguf_file``)."""
    import gguf

    out = gguf.GGUFWriter(str(path), arch)
    out.add_block_count(cfg["num_hidden_layers"])
    out.add_context_length(cfg["max_position_embeddings"])
    out.add_embedding_length(cfg["hidden_size"])
    out.add_feed_forward_length(cfg["intermediate_size"])
    out.add_head_count(cfg["num_attention_heads"])
    out.add_head_count_kv(cfg["num_key_value_heads"])
    out.add_layer_norm_rms_eps(cfg["rms_norm_eps"])
    out.add_rope_freq_base(cfg["rope_theta"])
    tokens = vocabulary()
    out.add_tokenizer_model("gpt2")
    out.add_tokenizer_pre("smollm")   # digits one by one, as the folder twin's tokenizer.json
    out.add_token_list(tokens)
    out.add_token_merges(MERGES)
    out.add_token_types([3 if t in SPECIALS else 1 for t in tokens])
    out.add_bos_token_id(0)
    out.add_eos_token_id(2)
    if cfg.get("add_bos") is not None:
        out.add_add_bos_token(cfg["add_bos"])
    out.add_chat_template(CHAT_TEMPLATE)
    return out


def write_gguf_file(out, tensors):
    """Adds the {GGUF name: array} tensors to a ``gguf_writer``'s file and writes it."""
    for name, t in tensors.items():
        out.add_tensor(name, t)
    out.write_header_to_file()
    out.write_kv_data_to_file()
    out.write_tensors_to_file()
    out.close()


def mean_kl(a, b, ids, window=128):
    """Mean KL(a || b) per token of two decoders' next-token distributions on ids, in windows."""
    total = 0.0
    for s in range(0, len(ids), window):
        c = torch.tensor(ids[s:s + window])
        la, lb = (torch.log_softmax(m.logits(c).double(), -1) for m in (a, b))
        total += float((la.exp() * (la - lb)).sum())
    return total / len(ids)


def final_states(dec, ids, window=128):
    """The last block's outputs on ids, in windows, run through the pipeline's view of the blocks."""
    from zeb_trellis.models.decoder_adapter import decoder_adapter   # deferred: see quantize_decoder

    stack = decoder_adapter(dec).blocks
    with torch.no_grad():
        x = torch.stack([stack.embed(torch.tensor(ids[s:s + window])) for s in range(0, len(ids), window)])
        for i in range(stack.count):
            x = stack.run(i, x)
    return x


def quantize_decoder(model, bits, residual_bits=None, *, ids=None, progress: bool = True, **settings):
    """The pipeline (``zeb_trellis.pipeline.run.quantize``) on a decoder's projections, in place: ``bits``
    (2..4, or a float budget), ``ids`` the calibration's token ids, other keywords ``Settings``' fields."""
    # deferred as the writers' libraries are: writing a model needs nothing of the package, and the fuzzers'
    # workers import this module before they set the package's environment up
    from zeb_trellis.models.decoder_adapter import decoder_adapter
    from zeb_trellis.pipeline.run import Settings, quantize

    return quantize(decoder_adapter(model), ids, Settings(bits=bits, residual_bits=residual_bits, **settings),
                    progress)
