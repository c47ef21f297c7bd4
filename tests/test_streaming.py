"""Quantising a model whose weights stay in their 16-bit files: the same result as from float32 copies, in
memory that grows with the packed layers and not with the model."""

import json
import textwrap

import numpy as np
import pytest
import torch

import tiny_models as tm
from conftest import SANITIZED, run_python
from zeb_trellis.formats.mapped import MappedFile, map_tensors
from zeb_trellis.models.decoder import Linear16
from zeb_trellis.models.sources import load_model, read_saved
from zeb_trellis.models.store import Quantization, quantize_and_save
from zeb_trellis.models.texts import licence


@pytest.fixture(scope="module")
def bf16_model(tmp_path_factory):
    root = tmp_path_factory.mktemp("bf16")
    (root / "calib.txt").write_text(licence().read_text() * 2)
    return tm.write_hf_folder(root / "model", dtype=torch.bfloat16), root / "calib.txt"


@pytest.fixture(scope="module")
def f16_gguf(tmp_path_factory):
    def matrices_in_f16(tensors):
        return {k: v.astype(np.float16) if v.ndim == 2 else v for k, v in tensors.items()}
    return tm.write_gguf(tmp_path_factory.mktemp("f16") / "model.gguf", edit_tensors=matrices_in_f16)


@pytest.mark.parametrize("source, mode, fit_blocks", [("folder", "ldlq", True), ("folder", "plain", False),
                                                      ("gguf", "ldlq", True)])
def test_mapped_16_bit_weights_quantise_to_the_same_bits(bf16_model, f16_gguf, tmp_path, source, mode,
                                                         fit_blocks):
    folder, calib = bf16_model
    path, dtype = (folder, torch.bfloat16) if source == "folder" else (f16_gguf, torch.float16)
    how = Quantization(bits=3, mode=mode, calib=[str(calib)], fit_blocks=fit_blocks, sensitivity_tokens=512)
    saved = {}
    for mapped in (False, True):
        parts = load_model(path, mapped=mapped)
        if mapped:
            assert parts.weights["embed"].dtype == dtype
            assert isinstance(parts.decoder().layers[0].q_proj, Linear16)
        quantize_and_save(parts, how, tmp_path / str(mapped), "tiny", progress=lambda _: None)
        saved[mapped] = map_tensors(tmp_path / str(mapped) / "model.safetensors")
    old, new = saved[False], saved[True]
    assert old.keys() == new.keys()
    for name in old:
        assert torch.equal(old[name].to(new[name].dtype), new[name]), name
    # the embedding is kept in the source's 16 bits, in the folder and when it is read back
    assert new["model.embed_tokens.weight"].dtype == dtype
    assert read_saved(tmp_path / "True").decoder().embed.dtype == dtype


def test_malformed_safetensors_headers_are_refused(tmp_path):
    def file(header, data=b"\0" * 16):
        raw = json.dumps(header).encode()
        p = tmp_path / "f.safetensors"
        p.write_bytes(len(raw).to_bytes(8, "little") + raw + data)
        return p

    good = {"w": {"dtype": "BF16", "shape": [2, 4], "data_offsets": [0, 16]}}
    assert MappedFile(file(good)).tensor("w").shape == (2, 4)
    for header, why in [
        ({"w": {"dtype": "BF16", "shape": [4, 4], "data_offsets": [0, 32]}}, "within the file"),
        ({"w": {"dtype": "BF16", "shape": [2, 4], "data_offsets": [8, 24]}}, "within the file"),
        ({"w": {"dtype": "BF16", "shape": [2, 2], "data_offsets": [0, 8]}}, "cover the data exactly"),
        ({"w": {"dtype": "BF16", "shape": [2, 4], "data_offsets": [0, 16]},
          "v": {"dtype": "BF16", "shape": [2, 2], "data_offsets": [8, 16]}}, "cover the data exactly"),
        ({"w": {"dtype": "BF16", "shape": [3, 4], "data_offsets": [0, 16]}}, "do not hold 24 bytes"),
        ({"w": {"dtype": "Q4", "shape": [2, 4], "data_offsets": [0, 16]}}, "unsupported dtype"),
        ({"w": {"dtype": "F32", "shape": [-1, 4], "data_offsets": [0, 16]}}, "not a list of sizes"),
        ({"w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0]}}, "not two integers"),
        ([1, 2], "not an object"),
    ]:
        with pytest.raises(ValueError, match=why):
            MappedFile(file(header))
    p = tmp_path / "short.safetensors"
    p.write_bytes((1 << 40).to_bytes(8, "little") + b"{}")
    with pytest.raises(ValueError, match="a header of"):
        MappedFile(p)


GROWTH = """
import sys, threading, time
sys.argv[1:] = ARGS
from zeb_trellis.models.sources import load_model
from zeb_trellis.models.store import Quantization, quantize_and_save

def private():
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024

peak, done = [0], []
def watch():
    while not done:
        peak[0] = max(peak[0], private())
        time.sleep(0.001)
watcher = threading.Thread(target=watch)
watcher.start()
how = Quantization(bits=4, calib=[sys.argv[2]], calib_tokens=2048, fit_blocks=True, sensitivity_tokens=512)
quantize_and_save(load_model(sys.argv[1], mapped=True), how, sys.argv[3], "slice", progress=lambda _: None)
done.append(1)
watcher.join()
print(peak[0])
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer keeps freed memory in quarantine and maps shadow "
                                       "memory beside every allocation: the peak is not the program's")
def test_quantising_memory_grows_with_the_packed_layers_only(bf16_model, tmp_path):
    """From 4 to 16 layers of one model shape, the peak private memory of quantising grows by the 12 layers'
    packed words and bookkeeping, not by their weights (float32 copies of them would add 8 times as much)."""
    _, calib = bf16_model
    shape = dict(hidden_size=256, intermediate_size=512, num_attention_heads=4, num_key_value_heads=4)
    peaks = {}
    for n in (4, 16):
        folder = tm.write_hf_folder(tmp_path / f"L{n}", dtype=torch.bfloat16, num_hidden_layers=n, **shape)
        # every allocation of 64 KiB or more mapped and unmapped on its own: the peak is what was live, not
        # what the allocator's heap kept after freeing it
        done = run_python(GROWTH.replace("ARGS", repr([str(folder), str(calib), str(tmp_path / f"q{n}")])),
                          MALLOC_MMAP_THRESHOLD_="65536", OMP_NUM_THREADS="2")
        assert done.returncode == 0, done.stderr[-2000:]
        peaks[n] = int(done.stdout.strip().splitlines()[-1])
    per_layer = 4 * 256 * 256 + 3 * 256 * 512
    packed = 12 * per_layer * 4 // 8
    fp32 = 12 * per_layer * 4
    assert peaks[16] - peaks[4] <= packed + fp32 // 4, (peaks, packed, fp32)


def _mapped_ranges(marker):
    """(start, end) of this process's mappings of files whose path holds ``marker``."""
    ranges = []
    for line in open("/proc/self/maps"):
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and marker in fields[5]:
            start, end = (int(a, 16) for a in fields[0].split("-"))
            ranges.append((start, end))
    return ranges


@pytest.mark.parametrize("fit_blocks", [True, False])
def test_finished_blocks_wait_in_mapped_files_and_save_the_same_bits(bf16_model, tmp_path, monkeypatch,
                                                                   fit_blocks):
    """Each finished block's packed words move to a file of their own, mapped read-only, until the folder is
    written: the folder is the one written from packed words kept in memory, and no file is left behind."""
    from zeb_trellis.models import store

    _, calib = bf16_model
    # MLP projections whose packed words are matrices large enough to be mapped rather than copied
    folder = tm.write_hf_folder(tmp_path / "model", dtype=torch.bfloat16, hidden_size=256, intermediate_size=1024,
                                num_attention_heads=4, num_key_value_heads=4)
    how = Quantization(bits=3, mode="ldlq", calib=[str(calib)], calib_tokens=1024, fit_blocks=fit_blocks,
                       sensitivity_tokens=512)
    kept = []

    def recording(waiting):
        files = store_packed(waiting)

        def keep(layers):
            files(layers)
            kept.extend(layers.values())
        return keep

    store_packed = store.PackedFiles
    saved = {}
    for spill in (False, True):
        monkeypatch.setattr(store, "PackedFiles", recording if spill else (lambda waiting: None))
        quantize_and_save(load_model(folder, mapped=True), how, tmp_path / str(spill), "tiny",
                          progress=lambda _: None)
        saved[spill] = map_tensors(tmp_path / str(spill) / "model.safetensors")
        assert sorted(p.name for p in (tmp_path / str(spill)).iterdir() if p.name.startswith(".")) == []
    assert saved[False].keys() == saved[True].keys()
    for name in saved[False]:
        assert torch.equal(saved[False][name], saved[True][name]), name
    ranges = _mapped_ranges(".packed-blocks-")
    packed = [m.trellis_packed for m in kept]
    assert len(packed) == 7 * 2   # every projection of both blocks
    big = [t for t in packed if t.numel() * t.element_size() >= 1 << 16]
    assert big and all(any(a <= t.data_ptr() < b for a, b in ranges) for t in big)


def test_a_model_too_large_to_read_is_out_of_memory_not_a_bad_file(tmp_path):
    """Read into float32 under a data limit it does not fit in, a sound folder is refused as out of memory (what
    to change: the memory or the request), in a line, not as an unreadable file."""
    folder = tm.write_hf_folder(tmp_path / "wide", dtype=torch.bfloat16, hidden_size=2048, intermediate_size=8192,
                                num_hidden_layers=1, num_attention_heads=16, num_key_value_heads=16)
    script = textwrap.dedent(f"""
        import resource, sys
        from zeb_trellis import cli
        from zeb_trellis.models.memory import _status_bytes
        room = _status_bytes("VmData") + (96 << 20)
        resource.setrlimit(resource.RLIMIT_DATA, (room, resource.getrlimit(resource.RLIMIT_DATA)[1]))
        sys.exit(cli.main(["generate", {str(folder)!r}, "the cat", "--max-tokens", "1", "--no-compile"]))
    """)
    done = run_python(script, HF_HUB_OFFLINE="1", OMP_NUM_THREADS="2")
    assert done.returncode == 3, done.stderr[-2000:]
    assert "zeb-trellis: out of memory" in done.stderr and "not a readable" not in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
