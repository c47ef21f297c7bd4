"""Mutational fuzzing of the model loaders, run in a fresh interpreter by tests/test_fuzz_loaders.py.

    python loader_fuzz_worker.py --kind K --seed S --start I --count N --log LOG
    python loader_fuzz_worker.py --kind K --seed S --cases I,J,...

Each kind starts from one valid model on disk (built once per worker from tests/tiny_models.py)
and case I of seed S mutates a copy of it: whole-file damage (truncation, flipped bytes),
consistent rewrites that disagree with the metadata (a tensor's dtype or shape, a header field, a
metadata entry, a config value), or several of them. The case is loaded and, when it loads, run
(a forward pass and the tokenizer). Allowed outcomes: the load or the run raises ValueError, or
both succeed. Anything else (another exception type, an error from a kernel after a load the
checks let through) is a failure; a crash kills this interpreter, and the log's last line names
the case it was running. One JSON line per case on stdout: {"i", "outcome", "mutations"[, "error"]}.
"""

import argparse
import json
import os
import random
import shutil
import struct
import sys
import tempfile
import traceback
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiny_models  # noqa: E402

KINDS = ("gguf", "hf-folder", "saved-folder", "hf-quantized")
IDS = [3, 70, 260, 101, 32, 263, 9]     # token ids every pristine model has

WILD_INTS = [0, 1, -1, 2, 3, 5, 7, 15, 16, 17, 31, 33, 63, 65, 2 ** 31 - 1, 2 ** 31, 2 ** 32 + 64, 2 ** 40, 2 ** 62,
             -2 ** 63]
WILD_VALUES = WILD_INTS + [None, True, "4", "abc", 4.5, -0.0, float("nan"), float("inf"), 1e308, [], {}, [1, 2],
                           {"a": 1}]
DTYPES = ["F64", "F32", "F16", "BF16", "I64", "I32", "I16", "I8", "U8", "BOOL", "U16", "U32", "U64", "F8_E4M3", "XX"]
TORCH_DTYPES = [torch.float64, torch.float16, torch.bfloat16, torch.int64, torch.int32, torch.int16, torch.int8,
                torch.uint8, torch.bool]


# ---- the pristine models ----

def pristine(kind, root):
    """The valid model of a kind, written under root; returns its path (file or folder)."""
    if kind == "gguf":
        return tiny_models.write_gguf(root / "tiny.gguf", arch="llama", tie=False)
    if kind == "hf-folder":
        return tiny_models.write_hf_folder(root / "hf", arch="qwen2", tie=False)
    if kind == "saved-folder":
        from zeb_trellis.models.sources import load_model, save_model

        parts = load_model(tiny_models.write_hf_folder(root / "src", arch="qwen2", tie=False))
        decoder = parts.decoder()
        tiny_models.quantize_decoder(decoder, 2, progress=False)
        return save_model(root / "saved", decoder, parts.tokenizer)
    if kind == "hf-quantized":
        import transformers

        from zeb_trellis.integrations import transformers as hf

        cfg = transformers.Qwen2Config(vocab_size=300, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                       num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=64)
        torch.manual_seed(0)
        model = transformers.Qwen2ForCausalLM(cfg).eval()
        hf.quantize_model(model, bits=2, bits_per_layer={"*.mlp.*": 3}, progress=False)
        return hf.save_quantized(model, root / "hfq")
    raise ValueError(kind)


def load_and_run(kind, path):
    """Loads the model as a user would and runs it; returns the logits' shape."""
    ids = torch.tensor(IDS)
    if kind == "hf-quantized":
        from zeb_trellis.integrations import transformers as hf

        model = hf.load_quantized(path)
        with torch.no_grad():
            return list(model(ids[None]).logits.shape)
    from zeb_trellis.models.sources import load_model

    parts = load_model(path)
    text = parts.tokenizer.decode(parts.tokenizer.encode("the cat sat"))
    assert isinstance(text, str)
    return list(parts.decoder(head="float").logits(ids).shape)


# ---- mutations ----

def safetensors_parts(data):
    (n,) = struct.unpack("<Q", data[:8])
    return json.loads(data[8:8 + n]), data[8 + n:]


def safetensors_bytes(header, body):
    raw = json.dumps(header).encode()
    raw += b" " * (-len(raw) % 8)
    return struct.pack("<Q", len(raw)) + raw + body


def wild(rng, current=None):
    if isinstance(current, int) and not isinstance(current, bool) and rng.random() < 0.5:
        return current + rng.choice([-64, -32, -16, -1, 1, 16, 32, 64]) if rng.random() < 0.6 else current * 2
    return rng.choice(WILD_VALUES)


def mutate_header(rng, path):
    """A safetensors header edit; the tensor bytes stay where they were."""
    header, body = safetensors_parts(path.read_bytes())
    names = [k for k in header if k != "__metadata__"]
    name = rng.choice(names)
    entry = header[name]
    what = rng.choice(["dtype", "shape", "offsets", "drop", "rename", "duplicate"])
    if what == "dtype":
        entry["dtype"] = rng.choice(DTYPES)
    elif what == "shape":
        shape = entry["shape"]
        if shape and rng.random() < 0.8:
            shape[rng.randrange(len(shape))] = wild(rng, shape[0])
        else:
            entry["shape"] = rng.choice([[], [0], shape + [1], shape[::-1], [2 ** 62, 0]])
    elif what == "offsets":
        a, b = entry["data_offsets"]
        entry["data_offsets"] = rng.choice([[b, a], [a, b + 2], [a - 2, b], [a, 2 ** 63], [0, b - a], [a, a]])
    elif what == "drop":
        del header[name]
    elif what == "rename":
        header[name + rng.choice([".x", "_", ""]) + "y"] = header.pop(name)
    else:
        header[name + ".copy"] = dict(entry)
    path.write_bytes(safetensors_bytes(header, body))
    return f"header {what} {name}"


def mutate_metadata(rng, path):
    """An edit of the metadata (JSON strings) of this package's safetensors file."""
    header, body = safetensors_parts(path.read_bytes())
    meta = header.setdefault("__metadata__", {})
    key = rng.choice(["layers", "layers", "layers", "tensors", "user", "format_version", "format"])
    if key in ("layers", "tensors", "user") and key in meta:
        value = json.loads(meta[key])
        if key == "layers" and value:
            layer = rng.choice(sorted(value))
            fields = value[layer]
            field = rng.choice(sorted(fields) + ["<layer>"])
            if field == "<layer>":
                value[rng.choice(["x", layer + ".q"])] = value.pop(layer) if rng.random() < 0.5 else dict(fields)
            elif rng.random() < 0.15:
                del fields[field]
            else:
                fields[field] = wild(rng, fields[field])
            what = f"{layer}.{field}"
        elif key == "tensors" and value:
            i = rng.randrange(len(value))
            value[i] = rng.choice([value[i] + "x", value[0], 7])
            what = "tensor list"
        else:
            what = rng.choice(["architecture", "zeb_trellis_hf", "decoder"])
            value[what] = rng.choice(["Module", "AutoModel", "Tensor", "LlamaForCausalLM", "BertModel", 7, None])
        meta[key] = json.dumps(value)
    else:
        what = key
        meta[key] = rng.choice(["2", "0", "x", "", "zeb-trellis-quantized", "1", "pt"])
    path.write_bytes(safetensors_bytes(header, body))
    return f"metadata {key} {what}"


def mutate_tensor(rng, path):
    """A consistent safetensors file whose tensor disagrees with what the model needs."""
    from safetensors import safe_open
    from safetensors.torch import save_file

    with safe_open(str(path), framework="pt") as f:
        meta = f.metadata()
        tensors = {k: f.get_tensor(k) for k in f.keys()}
    name = rng.choice(sorted(tensors))
    t = tensors[name]
    what = rng.choice(["dtype", "drop-row", "add-row", "flatten", "transpose", "empty", "values", "delete", "extra"])
    if what == "dtype":
        t = t.to(rng.choice(TORCH_DTYPES))
    elif what == "drop-row" and t.dim() and t.shape[0]:
        t = t[:-1]
    elif what == "add-row" and t.dim():
        t = torch.cat([t, t[:1]])
    elif what == "flatten":
        t = t.reshape(-1)
    elif what == "transpose" and t.dim() == 2:
        t = t.t()
    elif what == "empty":
        t = t.reshape(-1)[:0].reshape(0, *t.shape[1:]) if t.dim() else t.reshape(-1)[:0]
    elif what == "values":
        t = t.clone()
        flat = t.reshape(-1)
        if flat.numel():
            idx = torch.randint(flat.numel(), (min(4, flat.numel()),), generator=torch.Generator().manual_seed(
                rng.randrange(2 ** 31)))
            if t.is_floating_point():
                flat[idx] = rng.choice([float("nan"), float("inf"), -1e30, 0.0])
            elif t.dtype != torch.bool:
                info = torch.iinfo(t.dtype)
                flat[idx] = rng.choice([info.min, info.max, -1, 0, 7, 1 << (info.bits - 2)])
    elif what == "delete":
        del tensors[name]
    elif what == "extra":
        tensors[name + ".extra"] = torch.zeros(3)
    if what not in ("delete", "extra"):
        tensors[name] = t.contiguous()
    save_file(tensors, str(path), metadata=meta)
    return f"tensor {what} {name}"


def mutate_json(rng, path):
    text = path.read_text()
    if not text:  # emptied by an earlier mutation of the same case
        return f"{path.name} already empty"
    what = rng.choice(["set", "set", "set", "delete", "truncate", "not-an-object"])
    if what == "truncate":
        path.write_text(text[:rng.randrange(len(text))])
        return f"{path.name} truncated"
    if what == "not-an-object":
        path.write_text(rng.choice(["[]", "7", "null", '"x"', "\xff"]))
        return f"{path.name} not an object"
    value = json.loads(text)
    qc = value.get("quantization_config") if isinstance(value, dict) else None
    if isinstance(qc, dict) and rng.random() < 0.5:
        # a saved folder's quantization_config: one of its fields, or one layer's entry
        field = rng.choice(sorted(qc) + ["<layer>", "<layer>"])
        if field == "<layer>" and qc.get("layers"):
            layer = rng.choice(sorted(qc["layers"]))
            if rng.random() < 0.3:
                qc["layers"][layer + rng.choice([".x", ""]) if rng.random() < 0.5 else "x"] = qc["layers"].pop(layer)
            else:
                qc["layers"][layer] = {"bits": wild(rng, 3), "residual_bits": rng.choice([None, 0, 2, 9])}
        elif field in qc and rng.random() < 0.15:
            del qc[field]
        else:
            qc[field] = wild(rng, qc.get(field))
        path.write_text(json.dumps(value))
        return f"{path.name} quantization_config {field}"
    keys = sorted(value) or ["x"]
    key = rng.choice(keys)
    if what == "delete":
        value.pop(key, None)
    else:
        value[key] = wild(rng, value.get(key))
    path.write_text(json.dumps(value))
    return f"{path.name} {what} {key}"


def mutate_gguf(rng, path):
    """A GGUF file written with a header field or a tensor that disagrees with the model."""
    if rng.random() < 0.5:
        key = rng.choice(["num_hidden_layers", "max_position_embeddings", "hidden_size", "intermediate_size",
                          "num_attention_heads", "num_key_value_heads", "rms_norm_eps", "rope_theta"])
        value = rng.choice([0, 1, 3, 7, 32, 63, 65, 128, 2 ** 31 - 1, 2 ** 32 - 1])
        if key in ("rms_norm_eps", "rope_theta"):
            value = rng.choice([0.0, -1.0, float("nan"), float("inf"), 1e38])
        tiny_models.write_gguf(path, arch="llama", tie=False, header={key: value})
        return f"gguf header {key}={value}"
    what = rng.choice(["drop-row", "flatten", "transpose", "delete", "float16", "rename"])

    def edit(tensors):
        name = rng.choice(sorted(tensors))
        t = tensors[name]
        if what == "drop-row":
            tensors[name] = np.ascontiguousarray(t[:-1])
        elif what == "flatten":
            tensors[name] = t.reshape(-1)
        elif what == "transpose" and t.ndim == 2:
            tensors[name] = np.ascontiguousarray(t.T)
        elif what == "delete":
            del tensors[name]
        elif what == "float16":
            tensors[name] = t.astype(np.float16)
        elif what == "rename":
            tensors[name.replace("blk.1", "blk.7").replace("output", "outputx")] = tensors.pop(name)
        edit.name = name
        return tensors

    tiny_models.write_gguf(path, arch="llama", tie=False, edit_tensors=edit)
    return f"gguf tensor {what} {getattr(edit, 'name', '?')}"


def damage_bytes(rng, path):
    data = bytearray(path.read_bytes())
    if not data:  # emptied by an earlier mutation of the same case
        return f"{path.name} already empty"
    if rng.random() < 0.4:
        cut = rng.choice([rng.randrange(len(data)), rng.randrange(min(len(data), 4096)), len(data) - 1])
        path.write_bytes(bytes(data[:cut]))
        return f"{path.name} truncated at {cut}"
    # a safetensors file cut inside its 8-byte header length has no header to aim at
    head = min(len(data), 8 + struct.unpack("<Q", data[:8])[0]) if path.suffix == ".safetensors" and len(data) >= 8 \
        else 4096
    flips = []
    for _ in range(rng.randint(1, 8)):
        i = rng.randrange(min(head, len(data))) if rng.random() < 0.7 else rng.randrange(len(data))
        data[i] ^= 1 << rng.randrange(8) if rng.random() < 0.7 else rng.randrange(1, 256)
        flips.append(i)
    path.write_bytes(bytes(data))
    return f"{path.name} bytes changed at {flips}"


def mutate(rng, kind, root):
    """Applies one to three mutations to the case's copy of the model; returns what they were."""
    files = [root] if root.is_file() else sorted(p for p in root.iterdir() if p.is_file())
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        path = rng.choice(files + [f for f in files if f.suffix in (".safetensors", ".gguf")] * 3)
        if path.suffix == ".gguf":
            op = mutate_gguf if rng.random() < 0.5 and not done else damage_bytes
        elif path.suffix == ".safetensors":
            ops = [mutate_header, mutate_tensor, damage_bytes]
            if kind in ("saved-folder", "hf-quantized"):
                ops += [mutate_metadata, mutate_metadata]
            op = rng.choice(ops)
        else:
            op = rng.choice([mutate_json, mutate_json, damage_bytes])
        try:
            done.append(op(rng, path))
        except Exception as e:  # an earlier mutation left the file unparsable for this one: damage it instead
            done.append(f"({op.__name__} skipped: {type(e).__name__}) " + damage_bytes(rng, path))
    return done


# ---- running cases ----

def run_case(kind, seed, i, source, work, log):
    rng = random.Random(f"{seed}/{kind}/{i}")
    case_dir = work / f"case{i}"
    target = case_dir / source.name
    case_dir.mkdir()
    (shutil.copytree if source.is_dir() else shutil.copy)(source, target)
    mutations = mutate(rng, kind, target)
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"kind": kind, "seed": seed, "i": i, "mutations": mutations}) + "\n")
            f.flush()
            os.fsync(f.fileno())
    print(json.dumps({"start": i}), flush=True)
    result = {"i": i, "mutations": mutations}
    try:
        shape = load_and_run(kind, target)
        if shape[-1] <= 0 or shape[-2] != len(IDS):
            raise AssertionError(f"logits of shape {shape}")
        result["outcome"] = "ok"
    except ValueError as e:
        result.update(outcome="refused", error=str(e)[:300])
    except Exception as e:
        result.update(outcome="failure", error=f"{type(e).__name__}: {str(e)[:600]}\n{traceback.format_exc()[-1500:]}")
    finally:
        shutil.rmtree(case_dir, ignore_errors=True)
    print(json.dumps(result), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", choices=KINDS, required=True)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--cases", default="")
    ap.add_argument("--log", default="")
    args = ap.parse_args()
    torch.set_num_threads(1)
    if "asan" not in os.environ.get("LD_PRELOAD", ""):   # the sanitizer reserves terabytes of address space
        import resource

        # a loader that sizes something from the file before checking it shows up as a MemoryError here,
        # not as a machine swapping for an hour
        resource.setrlimit(resource.RLIMIT_AS, (16 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    cases = [int(c) for c in args.cases.split(",") if c] or range(args.start, args.start + args.count)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "pristine").mkdir()
        source = pristine(args.kind, root / "pristine")
        for i in cases:
            run_case(args.kind, args.seed, i, source, root, args.log)
    print(json.dumps({"done": True}), flush=True)


if __name__ == "__main__":
    main()
