"""docs/RESULTS.md is what scripts/results.py makes of the JSON files in docs/, so that no figure goes stale,
and --check tells a stale file from a current one."""

import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
SCRIPT = os.path.join(ROOT, "scripts", "results.py")
RESULTS = os.path.join(ROOT, "docs", "RESULTS.md")


def results(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)


def test_results_md_is_generated_from_the_json_files():
    proc = results("--check")
    assert proc.returncode == 0, f"{proc.stderr}{proc.stdout}\nrun: python scripts/results.py"


def test_check_fails_on_a_changed_figure_and_passes_once_rewritten(tmp_path):
    with open(RESULTS, encoding="utf-8") as f:
        text = f.read()
    stale = tmp_path / "RESULTS.md"
    changed = text.replace("| 23.662 |", "| 23.663 |", 1)
    assert changed != text
    stale.write_text(changed, encoding="utf-8")
    assert results("--check", "--output", str(stale)).returncode == 1
    assert results("--check", "--output", str(tmp_path / "missing.md")).returncode == 1
    assert results("--output", str(stale)).returncode == 0
    assert stale.read_text(encoding="utf-8") == text
    assert results("--check", "--output", str(stale)).returncode == 0
