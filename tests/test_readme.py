"""Every Python snippet of the README runs as written, each in a fresh interpreter (in a scratch folder:
some write files)."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def snippets():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [(text[:m.start()].count("\n") + 1, m.group(1)) for m in re.finditer(r"```python\n(.*?)```", text, re.S)]


@pytest.mark.parametrize("line,code", snippets(), ids=lambda v: f"line{v}" if isinstance(v, int) else "")
def test_snippet_runs(line, code, tmp_path):
    if "transformers" in code and importlib.util.find_spec("transformers") is None:
        pytest.skip("the optional extra 'hf' (transformers) is not installed")
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"README line {line}:\n{proc.stderr[-3000:]}"
