"""The benchmark's scale section: a model as a user runs it, through the command, at each R.

Every figure comes from ``zeb-trellis`` run in a process of its own, as a user runs it, while this process
samples that one's memory from ``/proc`` every few milliseconds: resident (``VmRSS``), private resident
(``RssAnon``) and the data size ``prlimit --data`` limits (``VmData``).  Quantising takes the command's
defaults; a folder already there is used again (with the figures of the run that made it, kept beside it).
"""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from .models.hf_folder import read_json
from .models.store import resolve
from .models.texts import standard_texts
from .models.tokenizer import Tokenizer

PEAKS = ("VmRSS", "RssAnon", "VmData")


def run_measured(argv: Sequence[str], threads: Optional[int] = None) -> Tuple[str, Dict[str, int], float]:
    """(standard output and error, peak bytes of each of ``PEAKS``, seconds) of the command, which must
    succeed."""
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    t0 = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "zeb_trellis.cli", *argv], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env)
    peaks = {k: 0 for k in PEAKS}

    def sample() -> None:
        while proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        key = line.split(":", 1)[0]
                        if key in peaks:
                            peaks[key] = max(peaks[key], int(line.split()[1]) * 1024)
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.005)

    watcher = threading.Thread(target=sample, daemon=True)
    watcher.start()
    out, _ = proc.communicate()
    watcher.join()
    if proc.returncode:
        raise RuntimeError(f"zeb-trellis {' '.join(argv)} failed ({proc.returncode}):\n{out[-3000:]}")
    return out, peaks, time.perf_counter() - t0


def parameters(config: Dict[str, object]) -> int:
    """The parameters of a Llama-family decoder of this config.json (the head counted once when tied); with
    ``num_local_experts``, each layer's MLP is that many experts and a router."""
    d, f, v, n = (int(config[k]) for k in ("hidden_size", "intermediate_size", "vocab_size", "num_hidden_layers"))
    heads = int(config["num_attention_heads"])
    hd = int(config.get("head_dim") or d // heads)
    kv = int(config.get("num_key_value_heads") or heads) * hd
    experts = int(config.get("num_local_experts") or 0)
    mlp = experts * (3 * d * f + d) if experts else 3 * d * f
    per_layer = d * heads * hd * 2 + 2 * d * kv + mlp + 2 * d
    return n * per_layer + v * d * (1 if config.get("tie_word_embeddings") else 2) + d


def prompt_file(folder: Path, tokens: int, source: Path) -> Path:
    """A file of about ``tokens`` tokens of the scoring texts, for timing a prompt of that length."""
    path = folder / f"prompt-{tokens}.txt"
    if not path.is_file():
        tok = Tokenizer.from_file(source / "tokenizer.json", read_json(source / "config.json"))
        text = "\n\n".join(standard_texts().values())
        ids = tok.encode(text)
        while len(ids) < tokens:
            ids = ids + ids
        path.write_text(tok.decode(ids[:tokens]), encoding="utf-8")
    return path


def _speed(out: str) -> Tuple[float, int, float]:
    """(generation tokens/s, prompt tokens, prompt tokens/s) of generate's report line."""
    m = re.search(r"([\d.]+|nan) tokens/s.*prompt (\d+) tokens at ([\d.]+) tokens/s", out)
    if m is None:
        raise RuntimeError(f"no speed in generate's output:\n{out[-1000:]}")
    return float(m.group(1)), int(m.group(2)), float(m.group(3))


def _scores(out: str) -> Dict[str, Tuple[float, float]]:
    """{text: (mean KL, top-1 %)} of eval's table."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"(\S+)\s+\d+\s+([\d.]+)\s+([\d.]+)%", line)
        if m:
            rows[m.group(1)] = float(m.group(2)), float(m.group(3))
    return rows


def _stages(out: str) -> str:
    """The seconds of each stage, from quantize's report."""
    stages = re.search(r"^stages: (.*)$", out, re.M)
    return stages.group(1) if stages else ""


def bench_scale(model: str, bits_list: Sequence[int], folder: Path, threads_all: int,
                quantize_options: Sequence[str] = ()) -> List[Dict[str, object]]:
    """Rows of the scale table for ``model`` at each R of ``bits_list`` (folders kept in ``folder``), quantised
    with the command's defaults or ``quantize_options``."""
    source = resolve(model)
    config = read_json(source / "config.json") if source.is_dir() else {}
    total = parameters(config) if config else 0
    folder.mkdir(parents=True, exist_ok=True)
    context = int(config.get("max_position_embeddings") or 2048)
    prompts = {n: prompt_file(folder, n, source) for n in (256, 2048) if n < context}
    rows = []
    for bits in bits_list:
        out_dir = folder / f"R{bits}"
        record = folder / f"R{bits}.quantize.json"
        if not (out_dir / "config.json").is_file():
            out, peaks, seconds = run_measured(["quantize", model, "-o", str(out_dir), "--bits", str(bits),
                                                "--threads", str(threads_all), *quantize_options])
            record.write_text(json.dumps({"seconds": seconds, "peaks": peaks, "stages": _stages(out)}))
        quantised = json.loads(record.read_text()) if record.is_file() else {"seconds": math.nan, "peaks": {},
                                                                             "stages": ""}
        size = sum(f.stat().st_size for f in out_dir.iterdir() if f.is_file())
        weights = (out_dir / "model.safetensors").stat().st_size
        row: Dict[str, object] = {
            "model": model, "R": bits, "quantised with": " ".join(quantize_options) or "the defaults",
            "folder GB": size / 1e9,
            "bits/weight (all stored)": 8 * weights / total if total else math.nan,
            "quantise min": quantised["seconds"] / 60, "quantise stages": quantised["stages"],
            "quantise peak RSS GB": quantised["peaks"].get("VmRSS", 0) / 1e9,
            "quantise peak private GB": quantised["peaks"].get("RssAnon", 0) / 1e9,
            "quantise peak data GB": quantised["peaks"].get("VmData", 0) / 1e9,
        }
        for threads in sorted({2, threads_all}):
            out, peaks, _ = run_measured(["generate", str(out_dir), "Tell me about the history of Paris.", "--chat",
                                          "--max-tokens", "128", "--threads", str(threads)])
            row[f"gen tok/s ({threads} thr)"] = _speed(out)[0]
            if threads == 2:
                row["generate peak RSS GB"] = peaks["VmRSS"] / 1e9
                row["generate peak private GB"] = peaks["RssAnon"] / 1e9
                row["generate peak data GB"] = peaks["VmData"] / 1e9
        for n, path in prompts.items():
            out, _, _ = run_measured(["generate", str(out_dir), "--prompt-file", str(path), "--max-tokens", "1",
                                      "--threads", "2"])
            row[f"prompt {n} tok/s (2 thr)"] = _speed(out)[2]
        out, _, _ = run_measured(["eval", str(out_dir), "--reference", model, "--tokens", "2048",
                                  "--threads", str(threads_all)])
        for text, (kl, top1) in _scores(out).items():
            row[f"KL {text}"] = kl
            row[f"top-1 {text}"] = top1
        print(json.dumps(row), flush=True)
        rows.append(row)
    return rows
