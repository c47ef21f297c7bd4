"""The key/value cache: pages against a contiguous cache, 16-bit against fp32, and what does not fit refused."""

import os
import re
import subprocess
import sys
import textwrap

import pytest
import torch

import tiny_models as tm
from zeb_trellis.models.decoder import HEAD_FORMATS
from zeb_trellis.models.generate import Runner
from zeb_trellis.models.kv_pages import PageTable
from zeb_trellis.models.native_step import NativeStep
from zeb_trellis.models.sources import load_model

PROMPTS = [[5, 70, 200, 6, 9, 9, 31, 2, 90, 8, 44], [9, 9, 3], [31, 2, 90, 8, 44, 12, 7, 7, 1, 5, 70, 200, 6, 60,
                                                                   61, 62, 63, 64, 65]]
"""Three sequences whose prompts end inside a page, at a page's end and across several pages (pages of 4)."""


@pytest.fixture(scope="module")
def dec(tmp_path_factory):
    """A tiny quantised Qwen2 (attention biases, its own head): both the Python path and the native step run it."""
    parts = load_model(tm.write_hf_folder(tmp_path_factory.mktemp("tiny") / "qwen2", "qwen2", False))
    d = parts.decoder()
    tm.quantize_decoder(d, 3, None, progress=False)
    return d


def run_interleaved(dec, paged: bool, native: bool, dtype=torch.bfloat16, steps=9):
    """Each prompt read in chunks of 3 through forward_rows, the slots' chunks taking turns (so a paged cache
    gives the slots pages in an interleaved order), then ``steps`` tokens of all three in one call a step
    (the Python rows or the native step's); the logits of every call."""
    if paged:
        dec.setup_pool(48, 3, 40, 4, dtype)
    else:
        dec.setup_cache(48, 3, dtype)
    pages = dec.pages
    out = []
    with torch.inference_mode():
        for a in range(0, max(map(len, PROMPTS)), 3):
            for slot, prompt in enumerate(PROMPTS):
                chunk = prompt[a:a + 3]
                if chunk:
                    assert pages.reserve(slot, a + len(chunk))
                    out.append(dec.forward_rows(torch.tensor([chunk]), torch.arange(a, a + len(chunk))[None],
                                                [slot]))
        step = NativeStep(dec) if native else None
        tokens = torch.tensor([11, 22, 33])
        for i in range(steps):
            pos = torch.tensor([len(p) + i for p in PROMPTS])
            for slot in range(3):
                assert pages.reserve(slot, int(pos[slot]) + 1)
            if step is not None:
                logits = step.rows(tokens, pos, torch.arange(3))
            else:
                logits = dec.forward_rows(tokens[:, None], pos[:, None], [0, 1, 2])[:, -1]
            out.append(logits)
            tokens = logits.argmax(-1)
    if paged:   # the pages really were shared out out of order, across page boundaries
        assert sorted(int(p) for p in pages.table[pages.table >= 0]) == sorted(set(range(40)) - set(pages._free))
        assert not all(bool((row[row >= 0].diff() == 1).all()) for row in pages.table)
    return out


@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float32], ids=["bf16", "fp32"])
def test_pages_give_the_bits_of_a_contiguous_cache(dec, native, dtype):
    dec.set_head("int8")
    contiguous = run_interleaved(dec, False, native, dtype)
    paged = run_interleaved(dec, True, native, dtype)
    for i, (a, b) in enumerate(zip(contiguous, paged)):
        assert torch.equal(a, b), i


def test_the_native_step_reads_and_writes_the_python_paths_16_bit_cache(dec):
    """Steps by the native step after a Python prefill, against the Python rows, in a bf16 paged cache: close
    logits (as in fp32), and the keys and values the native step writes are the bf16 rounding of the Python
    path's (so it reads what the Python path would)."""
    dec.set_head("float")
    python = run_interleaved(dec, True, False, steps=1)
    caches = [(layer.cache.k.clone(), layer.cache.v.clone()) for layer in dec.layers]
    native = run_interleaved(dec, True, True, steps=1)
    assert float((native[-1] - python[-1]).abs().max()) <= 1e-4 * float(python[-1].abs().max())
    for layer, (k, v) in zip(dec.layers, caches):
        assert layer.cache.k.dtype == torch.bfloat16
        diff = (layer.cache.k.float() - k.float()).abs().max(), (layer.cache.v.float() - v.float()).abs().max()
        assert max(float(d) for d in diff) <= 2 ** -7 * float(k.float().abs().max())


@pytest.mark.parametrize("head", HEAD_FORMATS)
@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
def test_a_16_bit_cache_generates_the_fp32_caches_tokens(dec, native, head):
    dec.set_head(head)
    ids = [5, 70, 200, 6, 9, 9, 31]
    full = Runner(dec, compile=False, native=native, cache_dtype=torch.float32).generate(ids, 24, stop_ids=[])
    runner = Runner(dec, compile=False, native=native)
    half = runner.generate(ids, 24, stop_ids=[])
    assert (runner.native_step() is not None) == native
    assert dec.layers[0].cache.k.dtype == torch.bfloat16
    assert half.ids == full.ids


def test_the_page_table_takes_and_gives_back_pages():
    t = PageTable(5, 4, 2, 16)
    assert t.reserve(0, 5) and t.table[0].tolist() == [0, 1, -1, -1] and t.free_pages == 3
    assert t.reserve(1, 4) and t.reserve(0, 8) and t.table[0].tolist() == [0, 1, -1, -1]
    assert not t.reserve(1, 16) and t.held[1] == 1 and t.free_pages == 2   # nothing taken when it cannot
    with pytest.raises(ValueError, match="slot 1 holds 4 positions, not position 4"):
        t.locate(1, torch.tensor([3, 4]))
    pages, offsets = t.locate(0, torch.tensor([3, 4, 7]))
    assert pages.tolist() == [0, 1, 1] and offsets.tolist() == [3, 0, 3]
    t.release(0)
    assert t.free_pages == 4 and t.table[0].tolist() == [-1] * 4 and t.reserve(1, 16)
    with pytest.raises(ValueError, match="17 positions do not fit a slot of 16"):
        t.reserve(0, 17)


def test_the_native_step_refuses_pages_outside_the_pool(dec):
    dec.set_head("int8")
    dec.setup_pool(16, 2, 6, 4, torch.bfloat16)
    step = NativeStep(dec)
    table = dec.pages.table
    assert dec.pages.reserve(0, 8) and dec.pages.reserve(1, 4)
    rows = (torch.tensor([1, 2]), torch.tensor([5, 2]), torch.tensor([0, 1]))
    assert step.rows(*rows).shape == (2, dec.cfg.vocab_size)
    for entry, value, message in [((0, 0), 6, r"slot 0 has page 6 for positions from 0; the caches hold pages 0..5"),
                                  ((0, 1), -1, "slot 0 has page -1 for positions from 4"),
                                  ((1, 0), 1, r"rows 0 and 1 write one cache entry \(page 1\)")]:
        saved = int(table[entry])
        table[entry] = value
        if entry == (1, 0):
            rows = (torch.tensor([1, 2]), torch.tensor([5, 1]), torch.tensor([0, 1]))
        with pytest.raises(RuntimeError, match=message):
            step.rows(*rows)
        table[entry] = saved
    with pytest.raises(ValueError, match="a paged cache is read by forward_rows"):
        dec(torch.tensor([[1]]), torch.tensor([0]))


def test_generate_refuses_a_cache_that_does_not_fit(tmp_path):
    """Under an RLIMIT_DATA that leaves less than the cache needs, generate says what it needs and how to ask
    for less, before allocating it, and exits with no traceback."""
    folder = tm.write_hf_folder(tmp_path / "long", context=1 << 20)   # 256 bytes a position in bf16
    script = textwrap.dedent(f"""
        import resource, sys
        from zeb_trellis import cli
        from zeb_trellis.models.memory import _status_bytes
        room = _status_bytes("VmData") + (256 << 20)
        resource.setrlimit(resource.RLIMIT_DATA, (room, resource.getrlimit(resource.RLIMIT_DATA)[1]))
        sys.exit(cli.main(["generate", {str(folder)!r}, "the cat", "--max-tokens", "1000000", "--no-compile"]))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                       env={**os.environ, "HF_HUB_OFFLINE": "1", "OMP_NUM_THREADS": "2"})   # stacks count too
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr
    assert "zeb-trellis: the key/value cache of 1 slot of 1000" in r.stderr
    assert re.search(r"needs 244\.\d MiB, more than the 1\d\d\.\d MiB this process can give it \(RLIMIT_DATA "
                     r"leaves 2\d\d\.\d MiB\)", r.stderr), r.stderr
    assert "fewer new tokens (--max-tokens)" in r.stderr
