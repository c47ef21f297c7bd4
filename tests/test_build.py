"""How the module is built and linked: one OpenMP runtime, really used."""

import shutil
import subprocess

import pytest

from conftest import C


def mapped_libraries():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if line.rstrip().endswith(".so") or ".so." in line}


def test_parallel_loops_are_compiled_with_openmp():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) not installed")
    symbols = subprocess.run([nm, "-D", "--undefined-only", C.__file__], capture_output=True, text=True,
                             check=True).stdout
    # A parallel loop compiled without OpenMP would silently run on one thread
    # and would leave no reference to the OpenMP runtime.
    assert "GOMP_parallel" in symbols


def test_one_openmp_runtime_in_the_process():
    gomp = {p for p in mapped_libraries() if "gomp" in p.rsplit("/", 1)[-1]}
    assert len(gomp) == 1, gomp
    assert "/torch/lib/" in next(iter(gomp))
