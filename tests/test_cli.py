"""The zeb-trellis command on tiny random models: generate, the caches, chat, bad input."""

import json

import pytest
import torch

import tiny_models as tm
from zeb_trellis import cli
from zeb_trellis.models import store


@pytest.fixture
def cache(tmp_path, monkeypatch):
    d = tmp_path / "cache"
    monkeypatch.setenv("ZEB_TRELLIS_CACHE", str(d))
    return d


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_generate_streams_and_reports(tmp_path, cache, capsys):
    folder = tm.write_hf_folder(tmp_path / "hf")
    code, out, err = run(capsys, "generate", folder, "the cat", "--max-tokens", 6, "--no-compile", "--threads", 1)
    assert code == 0 and out.strip() and "tokens/s" in err
    # the same greedy text again; sampling with a seed repeats itself
    assert run(capsys, "generate", folder, "the cat", "--max-tokens", 6, "--no-compile")[1] == out
    sampled = [run(capsys, "generate", folder, "the cat", "--max-tokens", 6, "--no-compile", "--temperature", 1,
                   "--seed", 3)[1] for _ in range(2)]
    assert sampled[0] == sampled[1]


def test_quantised_models_are_cached_and_no_float_copy_is_kept(tmp_path, cache, capsys):
    gguf = tm.write_gguf(tmp_path / "tiny.gguf")
    code, out, err = run(capsys, "generate", gguf, "hi", "--max-tokens", 4, "--no-compile", "--bits", 4, "--chat")
    assert code == 0 and "quantising 14 projections at R = 4" in err
    first_err = err
    code, out2, err = run(capsys, "generate", gguf, "hi", "--max-tokens", 4, "--no-compile", "--bits", 4, "--chat")
    assert code == 0 and "quantised model cached" in err and "quantising" not in err and out2 == out
    assert f"loading {gguf}" in run(capsys, "generate", gguf, "hi", "--max-tokens", 2, "--no-compile")[2]
    # the quantised model, and the text the model wrote for its calibration (for quantising it again)
    (first,) = [p for p in cache.iterdir() if p.name.endswith("-R4")]
    (own,) = [p for p in cache.iterdir() if p != first]
    assert "-own-text-" in own.name and len(json.loads(own.read_text())) == store.OWN_TEXT_TOKENS
    # quantised as quantize quantises by default, saying so
    assert "defaults of `zeb-trellis quantize`" in first_err
    qc = json.loads((first / "config.json").read_text())["quantization_config"]
    assert (qc["mode"], qc["own_text_tokens"], qc["fit_blocks"]) == ("ldlq", store.OWN_TEXT_TOKENS, True), qc
    # the sampling seed is not the quantisation's; another quantisation seed is another model, kept beside it
    base = ["generate", gguf, "hi", "--max-tokens", 2, "--no-compile", "--bits", 4]
    assert "quantised model cached" in run(capsys, *base, "--temperature", 1, "--seed", 5)[2]
    for cached in (False, True):
        code, _, err = run(capsys, *base, "--quant-seed", 1)
        assert code == 0 and ("quantised model cached" in err) == cached and ("quantising" in err) != cached, err
        assert len([p for p in cache.iterdir() if p.name.endswith("-R4")]) == 2


def test_chat_keeps_the_conversation(tmp_path, cache, capsys, monkeypatch):
    folder = tm.write_hf_folder(tmp_path / "hf")
    lines = iter(["hello", "and again", ""])
    monkeypatch.setattr("builtins.input", lambda prompt="": next(lines))
    code, out, err = run(capsys, "chat", folder, "--max-tokens", 3, "--no-compile")
    assert code == 0 and err.count(" tokens (") == 2


def test_bad_input(tmp_path, cache, capsys):
    folder = tm.write_hf_folder(tmp_path / "hf", context=64)
    bad = tmp_path / "latin1.txt"
    bad.write_bytes("caf\xe9".encode("latin-1"))
    with pytest.raises(SystemExit, match="not UTF-8"):
        cli.main(["generate", str(folder), "--prompt-file", str(bad)])
    code, _, err = run(capsys, "generate", folder, "a " * 80, "--no-compile")
    assert code == 2 and "context holds 64" in err
    code, _, err = run(capsys, "generate", tmp_path / "missing", "hi")
    assert code == 2 and "no such file or folder" in err


def rows(out):
    """eval's table by text: name, tokens, mean KL, top-1, perplexity, the reference's, vs ref, prompt tok/s."""
    return {line.split()[0]: line.split() for line in out.splitlines()[2:]}


def test_quantize_then_eval(tmp_path, cache, capsys):
    """quantize (plain and ldlq) writes a folder that generate and eval read; eval puts the quantised model
    close to the reference at R = 4, and the reference against itself at KL 0, top-1 100 %."""
    folder = tm.write_hf_folder(tmp_path / "hf")
    text = tmp_path / "text.txt"
    text.write_text("the cat in the hat sat on the mat, 2024. " * 20, encoding="utf-8")
    kl = {}
    # by default ldlq, on text the model writes itself when no --calib is given, fitted block by block when
    # the text fills enough windows
    for how, options in (("plain", ["--mode", "plain"]), ("ldlq", ["--mode", "ldlq", "--calib", text]),
                         ("own", ["--own-text", 1024]), ("own, blocks", ["--own-text", 4096])):
        out_dir = tmp_path / f"q-{how.replace(', ', '-')}"
        code, _, err = run(capsys, "quantize", folder, "-o", out_dir, "--bits", 4, *options)
        assert code == 0 and f"saved in {out_dir}" in err, err
        own = {"own": 1024, "own, blocks": 4096}.get(how, 0)
        assert (f"the model wrote itself: {own} tokens" in err) == (own > 0), err
        qc = json.loads((out_dir / "config.json").read_text())["quantization_config"]
        assert (qc["mode"], qc["own_text_tokens"]) == ({"plain": "plain"}.get(how, "ldlq"), own)
        assert qc["fit_blocks"] == ("blocks fitted" in err) == (how == "own, blocks"), err
        assert ("too few to fit them on" in err) == (how in ("ldlq", "own")), err
        code, out, err = run(capsys, "eval", out_dir, "--reference", folder, "--text", text, "--tokens", 200,
                             "--window", 64)
        assert code == 0, err
        text_row = rows(out)["text.txt"]
        kl[how] = float(text_row[2])
        assert kl[how] < 0.05 and float(text_row[3].rstrip("%")) > 80
        assert run(capsys, "generate", out_dir, "the cat", "--max-tokens", 3, "--no-compile")[0] == 0
    # the defaults (the model's own text, blocks fitted) beat plain; on 1024 tokens without fitting this tiny
    # random model's scores depend on which text was drawn
    assert kl["own, blocks"] < kl["plain"], kl
    # the reference against itself; with no --text, a row for each kind of text this machine has
    code, out, err = run(capsys, "eval", folder, "--reference", folder, "--tokens", 100, "--window", 64)
    assert code == 0, err
    table = rows(out)
    assert {"python-reference"} <= set(table) <= {"licence", "python-reference", "manual-pages"}
    assert all(r[2] == "0.0000" and r[3] == "100.0%" and r[6] == "+0.00%" for r in table.values()), table
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", 3, "--mode", "ldlq",
                       "--own-text", 0)
    assert code == 2 and "needs calibration text" in err
    # an output folder the system will not make is said in a line, before any work
    code, _, err = run(capsys, "quantize", folder, "-o", text / "q", "--bits", 4, "--mode", "plain")
    assert code == 2 and "zeb-trellis: [Errno 20] Not a directory" in err and "Traceback" not in err, err


def test_quantize_with_finetuning_lowers_kl(tmp_path, cache, capsys):
    """--finetune fits the scale vectors and norms on --calib (eval on another text scores it closer to the
    reference than the same quantisation without), --fit-blocks each block as it is quantised (on this
    little text the default would not), --no-fit-blocks neither; the saved folder keeps what they fitted."""
    folder = tm.write_hf_folder(tmp_path / "hf")
    calib, scored = tmp_path / "calib.txt", tmp_path / "scored.txt"
    words = "the cat in a hat sat on mat quick brown fox jumps over lazy dog 2024 and then".split()
    for path, seed in ((calib, 1), (scored, 2)):  # two texts of one kind
        g = torch.Generator().manual_seed(seed)
        path.write_text(" ".join(words[i] for i in torch.randint(len(words), (800,), generator=g)),
                        encoding="utf-8")
    kl = {}
    for how, options in (("once", ["--no-fit-blocks"]), ("tuned", ["--no-fit-blocks", "--finetune", 60]),
                         ("blocks", ["--fit-blocks", "--fit-passes", 2])):
        out_dir = tmp_path / how
        code, _, err = run(capsys, "quantize", folder, "-o", out_dir, "--bits", 2, "--calib", calib, *options)
        assert code == 0 and ("fine-tuned in" in err) == (how == "tuned"), err
        assert ("blocks fitted" in err) == (how == "blocks"), err
        qc = json.loads((out_dir / "config.json").read_text())["quantization_config"]
        assert qc["fit_blocks"] == (how == "blocks") and qc.get("fit_passes") == (2 if how == "blocks" else None)
        code, out, err = run(capsys, "eval", out_dir, "--reference", folder, "--text", scored, "--tokens", 200,
                             "--window", 64)
        assert code == 0, err
        kl[how] = float(rows(out)[scored.name][2])
    # (block fitting's gain on this model is smaller than the spread of one quantisation's draw: the
    # pipeline's tests measure it)
    assert kl["tuned"] < 0.8 * kl["once"] and kl["blocks"] < 0.1, kl
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", 2, "--mode", "plain",
                       "--fit-blocks")
    assert code == 2 and "--fit-blocks works with --mode ldlq" in err
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", 2, "--finetune", 5,
                       "--own-text", 0)
    assert code == 2 and "--finetune needs calibration text" in err
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", 2, "--calib", calib,
                       "--finetune", 5, "--lr", 0)
    assert code == 2 and "--lr: a learning rate > 0" in err
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", 2, "--fit-passes", 0)
    assert code == 2 and "--fit-passes: at least 1" in err


def test_quantize_to_a_bit_budget(tmp_path, cache, capsys):
    """--bits 2.6 spends the budget per projection: the saved layers mix bit widths and store at most 2.6
    bits per weight; a budget needs calibration text, and malformed widths are refused by the parser."""
    from zeb_trellis.pipeline.budget import bits_per_weight
    from zeb_trellis.models.sources import read_saved

    folder = tm.write_hf_folder(tmp_path / "hf")
    calib = tmp_path / "calib.txt"
    calib.write_text("the cat in the hat sat on the mat, 2024. " * 30, encoding="utf-8")
    out_dir = tmp_path / "q"
    code, _, err = run(capsys, "quantize", folder, "-o", out_dir, "--bits", "3.4", "--calib", calib)
    assert code == 0 and "at a budget of 3.4" in err, err
    layers = read_saved(out_dir).modules
    bits = {n: m.bits for n, m in layers.items()}
    assert len(set(bits.values())) > 1
    assert bits_per_weight({n: (m.out_features, m.in_features) for n, m in layers.items()}, bits) <= 3.4
    code, _, err = run(capsys, "quantize", folder, "-o", tmp_path / "x", "--bits", "2.5", "--own-text", 0)
    assert code == 2 and "needs calibration text" in err
    for bad in ("5", "1.5", "2.5x", "3 "):
        with pytest.raises(SystemExit):
            cli.main(["quantize", str(folder), "-o", str(tmp_path / "x"), "--bits", bad])
        assert "expected 2, 3, 4 or a budget" in capsys.readouterr().err


def test_generate_with_speculation(tmp_path, cache, capsys):
    """--speculate verifies drafts without changing the greedy text, and reports tokens a step; --draft takes a
    model of the same tokenizer and a context long enough; a speculation the model cannot run is said, and bad
    values are refused."""
    gguf = tm.write_gguf(tmp_path / "tiny.gguf")
    prompt = "the cat in the hat; the cat in the hat; the cat in the"
    base = ["generate", gguf, prompt, "--max-tokens", 12, "--no-compile", "--bits", 4]
    code, plain, err = run(capsys, *base)
    assert code == 0 and "tokens a step" not in err
    for extra in (["--speculate", 5], ["--speculate", 3, "--draft", gguf], ["--speculate", 3, "--draft", gguf,
                                                                            "--draft-bits", 2]):
        code, out, err = run(capsys, *base, *extra)
        assert code == 0 and out == plain and "tokens a step" in err, err
    # the draft, unquantised, was quantised on first use at --draft-bits (default 4: the model's own entry)
    assert sorted(p.name[-2:] for p in cache.iterdir() if p.name[-3] == "-" and p.name[-2] == "R") == ["R2", "R4"]
    code, out, err = run(capsys, "generate", gguf, prompt, "--max-tokens", 4, "--no-compile", "--speculate", 2)
    assert code == 0 and "one token a step" in err          # the unquantised model has no native step
    code, _, err = run(capsys, *base, "--speculate", 8)
    assert code == 2 and "speculate must be 0 to 7" in err
    code, _, err = run(capsys, *base, "--draft", gguf)
    assert code == 2 and "--draft needs --speculate" in err
    other = tm.write_hf_folder(tmp_path / "other")
    tokenizer = json.loads((other / "tokenizer.json").read_text())
    vocab = tokenizer["model"]["vocab"]
    a, b = "a", "b"                                          # two ids exchanged: the same text, other ids
    vocab[a], vocab[b] = vocab[b], vocab[a]
    (other / "tokenizer.json").write_text(json.dumps(tokenizer))
    code, _, err = run(capsys, *base, "--speculate", 2, "--draft", other)
    assert code == 2 and "tokenizer is not the model's" in err, err
    short = tm.write_hf_folder(tmp_path / "short", context=64)
    code, _, err = run(capsys, *base, "--speculate", 2, "--draft", short)
    assert code == 2 and "the draft model's context holds 64 positions" in err, err


def test_a_model_without_a_chat_template_is_refused_or_given_the_generic_one(tmp_path, cache, capsys):
    folder = tm.write_hf_folder(tmp_path / "hf")
    side = json.loads((folder / "tokenizer_config.json").read_text())
    side.pop("chat_template", None)
    (folder / "tokenizer_config.json").write_text(json.dumps(side))
    base = ["generate", folder, "hi", "--max-tokens", 3, "--no-compile", "--chat"]
    code, _, err = run(capsys, *base)
    assert code == 2 and "has no chat template" in err, err
    code, out, err = run(capsys, *base, "--generic-chat")
    assert code == 0 and "tokens/s" in err, err


def test_a_model_id_from_the_local_hugging_face_cache(tmp_path, cache, capsys, monkeypatch):
    """Offline, an id is looked up in the local cache only; one not there is refused saying so."""
    import shutil

    hub = tmp_path / "hub"
    repo = hub / "models--tiny--llama"
    snapshot = repo / "snapshots" / ("0" * 40)
    shutil.copytree(tm.write_hf_folder(tmp_path / "hf"), snapshot)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text("0" * 40)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setattr("huggingface_hub.constants.HF_HUB_CACHE", str(hub))   # read when a lookup runs
    code, _, err = run(capsys, "quantize", "tiny/llama", "-o", tmp_path / "q", "--bits", 4)
    assert code == 0, err
    code, out, err = run(capsys, "generate", tmp_path / "q", "the cat", "--max-tokens", 3, "--no-compile")
    assert code == 0 and out.strip(), err
    code, _, err = run(capsys, "generate", "tiny/absent", "the cat")
    assert code == 2 and "no hub model of that id in the local Hugging Face cache or on the hub" in err, err


def test_threads_are_set_before_any_stage_runs(tmp_path, capsys):
    """--threads is set before the command starts, so that quantising (here on first use) runs on them; a
    count below 1 is refused by the parser."""
    from conftest import run_python

    gguf = tm.write_gguf(tmp_path / "tiny.gguf")
    code = (f"import os, sys, torch; sys.path.insert(0, {str(tmp_path)!r}); os.environ['ZEB_TRELLIS_CACHE'] = "
            f"{str(tmp_path / 'cache')!r}; from zeb_trellis.pipeline import run; seen = []; "
            f"quantize = run.quantize; run.quantize = lambda *a, **k: seen.append(torch.get_num_threads()) or "
            f"quantize(*a, **k); from zeb_trellis.models import store; store.quantize = run.quantize; "
            f"from zeb_trellis import cli; "
            f"assert cli.main(['generate', {str(gguf)!r}, 'hi', '--max-tokens', '1', '--no-compile', '--bits', "
            f"'4', '--threads', '2']) == 0; print(seen)")
    done = run_python(code, OMP_NUM_THREADS="3")
    assert done.returncode == 0 and done.stdout.strip().splitlines()[-1] == "[2]", done.stderr
    for bad in ("0", "-1", "two"):
        with pytest.raises(SystemExit):
            cli.main(["quantize", str(gguf), "-o", str(tmp_path / "q"), "--bits", "4", "--threads", bad])
        assert "expected a number of threads >= 1" in capsys.readouterr().err
