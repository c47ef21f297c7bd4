"""Every Python snippet of the README runs as written, each in a fresh interpreter (in a scratch folder:
some write files); every local link of the README, CONTRIBUTING.md and docs/RESULTS.md reaches a file and,
with an anchor, a heading of it."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
README = os.path.join(ROOT, "README.md")
DOCUMENTS = ("README.md", "CONTRIBUTING.md", os.path.join("docs", "RESULTS.md"))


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


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file (lower case, punctuation dropped, spaces to
    hyphens, repeats numbered)."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
    seen = {}
    for h in re.findall(r"^#{1,6} +(.+?) *$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        yield slug if n == 0 else f"{slug}-{n}"


@pytest.mark.parametrize("document", DOCUMENTS)
def test_local_links_resolve(document):
    path = os.path.join(ROOT, document)
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
    bad = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(linked):
            bad.append(f"{target}: no file {linked}")
        elif anchor and anchor not in set(anchors(linked)):
            bad.append(f"{target}: no heading with anchor #{anchor}")
    assert not bad, f"{document}: " + "; ".join(bad)
