"""The command's own process settings, each in a fresh interpreter: what a library user's process keeps as it
is, and what the command's data limit no longer counts."""

import subprocess
import sys

import pytest

from conftest import SANITIZED, run_python

SHOW_BLAS_THREADS = "import os, zeb_trellis; print(os.environ.get('OPENBLAS_NUM_THREADS'))"


def test_only_the_command_gives_numpys_blas_one_thread(tmp_path):
    assert run_python(SHOW_BLAS_THREADS, OPENBLAS_NUM_THREADS=None).stdout.split() == ["None"]
    script = tmp_path / "zeb-trellis"   # the command's script, as pip writes it
    script.write_text(SHOW_BLAS_THREADS)
    env = {k: v for k, v in __import__("os").environ.items() if k != "OPENBLAS_NUM_THREADS"}
    run = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=300)
    assert run.stdout.split() == ["1"], run.stderr[-2000:]
    # a setting of the user's own stays
    assert run_python(f"import sys; sys.argv[0] = {str(script)!r}\n" + SHOW_BLAS_THREADS,
                      OPENBLAS_NUM_THREADS="3").stdout.split() == ["3"]


FRAGMENTED = """
import torch
from zeb_trellis.command_process import return_freed_blocks
if SET:
    assert return_freed_blocks()
def data():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmData")).split()[1]) * 1024
big = torch.ones(24 << 20, dtype=torch.uint8)
del big   # freed: glibc would raise its mapping threshold past 8 MB
start = data()
blocks = [torch.ones(8 << 20, dtype=torch.uint8) for _ in range(40)]
del blocks[:-1]   # all but the last: a heap could not give back the space beneath it
print(data() - start)
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer's allocator replaces glibc's")
@pytest.mark.skipif(sys.platform != "linux", reason="glibc's allocator")
def test_freed_blocks_go_back_to_the_system():
    kept = {s: int(run_python(FRAGMENTED.replace("SET", s)).stdout.split()[-1]) for s in ("False", "True")}
    assert kept["False"] > 200 << 20   # what the heap held on to without the setting
    assert kept["True"] < 32 << 20, kept
