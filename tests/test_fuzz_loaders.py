"""Fuzzing the model loaders with damaged and crafted files, every batch of cases in a fresh interpreter.

A model file or folder from elsewhere is untrusted: loading one must succeed (and the model then
run) or raise ValueError, never crash the interpreter, raise anything else, or let through a model
that a kernel refuses at its first call. tests/loader_fuzz_worker.py builds one valid model of each
kind (GGUF file, Hugging Face-style folder, folder saved by this package, folder saved by
zeb_trellis.integrations.transformers), mutates copies of it case by case and reports each outcome; this file runs the
workers, attributes a crash to the case it was running (from the worker's log) and replays that
case alone, and goes on after it.

Seeded and bounded for CI; a longer run:

    ZEB_LOADER_FUZZ_CASES=2000 ZEB_FUZZ_SEED=7 python -m pytest -s tests/test_fuzz_loaders.py
"""

import collections
import json
import os
import subprocess
import sys
import tempfile

import pytest
from worker_runs import died, json_lines, worker_env

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(TESTS_DIR, "loader_fuzz_worker.py")
CASES = int(os.environ.get("ZEB_LOADER_FUZZ_CASES", "60"))
SEED = int(os.environ.get("ZEB_FUZZ_SEED", "0"))
KINDS = ["gguf", "hf-folder", "saved-folder", "hf-quantized"]


def run_worker(kind, args):
    return subprocess.run([sys.executable, WORKER, "--kind", kind, "--seed", str(SEED), *args], env=worker_env({}),
                          capture_output=True, text=True, timeout=600 + 10 * CASES, cwd=tempfile.gettempdir())


def fuzz_kind(kind):
    """Runs cases 0..CASES-1 of the kind; a crash ends its case only, replayed alone in a fresh worker."""
    results, crashes = [], []
    start = 0
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "cases.log")
        while start < CASES:
            open(log, "w").close()
            p = run_worker(kind, ["--start", str(start), "--count", str(CASES - start), "--log", log])
            results += [line for line in json_lines(p.stdout) if "outcome" in line]
            how = died(p)
            if how is None:
                break
            with open(log) as f:
                logged = f.read().splitlines()
            if not logged:
                crashes.append(dict(how=how, case=None))
                break
            case = json.loads(logged[-1])
            replay = run_worker(kind, ["--cases", str(case["i"])])
            crashes.append(dict(how=how, case=case, alone=died(replay) or "no crash"))
            start = case["i"] + 1
    return results, crashes


@pytest.mark.parametrize("kind", KINDS)
def test_loader_fuzz(kind):
    """Every damaged or crafted model loads and runs, or is refused with a ValueError."""
    if kind == "hf-quantized":
        pytest.importorskip("transformers", reason="zeb_trellis.integrations.transformers needs the optional transformers extra")
    results, crashes = fuzz_kind(kind)
    counts = collections.Counter(r["outcome"] for r in results)
    print(f"\n[loader fuzz {kind} seed={SEED}] {len(results)} cases: " +
          ", ".join(f"{k}={v}" for k, v in sorted(counts.items())))
    problems = [f"CRASH ({c['how']}; alone: {c.get('alone')}) in case {json.dumps(c['case'])}" for c in crashes]
    problems += [f"FAILURE case {r['i']} {r['mutations']}: {r['error']}" for r in results if r["outcome"] == "failure"]
    assert not problems, "\n".join(problems)
    # the fuzzer reaches both sides: files that still load and files that are refused
    assert counts["ok"] and counts["refused"] and len(results) == CASES, counts
