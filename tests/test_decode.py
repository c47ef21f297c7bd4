"""The 3INST decode table and the exact fp16 conversions."""

import os
import shutil
import subprocess

import numpy as np
import pytest
import torch

import reference as ref
from conftest import C

ZERO_STATES = [5387, 11426, 16906, 22386, 27866, 33346, 38826, 39385, 44865]
HERE = os.path.dirname(__file__)


def test_table_equals_independent_formula():
    lut = C.zeb_trellis_3inst_lut_cpu()
    assert lut.dtype == torch.float16 and lut.shape == (65536,)
    np.testing.assert_array_equal(lut.float().numpy().view(np.uint32),
                                  ref.decode_3inst(np.arange(65536)).view(np.uint32))


def test_listed_states_and_properties():
    bits = C.zeb_trellis_3inst_lut_cpu().view(torch.int16).numpy().view(np.uint16)
    assert {s: bits[s] for s in (0, 1, 2, 65535, 4660)} == {0: 0x3A25, 1: 0xBB5B, 2: 0x3B74, 65535: 0xB110, 4660: 0xC066}
    assert list(np.flatnonzero(bits == 0)) == ZERO_STATES
    vals = bits.view(np.float16).astype(np.float64)
    assert vals.max() == 3.97265625 and vals.min() == -3.95703125
    assert np.abs(vals[vals != 0]).min() == 2.0 ** -13
    exp = (bits >> 10) & 0x1F
    assert not np.any(bits == 0x8000) and not np.any((exp == 0) & (bits != 0)) and not np.any(exp == 31)
    assert int((bits != ref.decode_3inst(np.arange(65536)).astype(np.float16).view(np.uint16)).sum()) == 0


def test_each_call_returns_a_fresh_copy():
    a, b = C.zeb_trellis_3inst_lut_cpu(), C.zeb_trellis_3inst_lut_cpu()
    assert a.data_ptr() != b.data_ptr() and torch.equal(a, b)
    a.zero_()
    assert torch.equal(C.zeb_trellis_3inst_lut_cpu(), b)
    w = C.zeb_decompress_trellis_3inst_cpu(torch.zeros(8, 32, dtype=torch.int16), 32, 64)
    assert torch.all(w == b[0])


@pytest.fixture(scope="module")
def converter(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the conversion probe")
    exe = tmp_path_factory.mktemp("fp16") / "fp16_conversions"
    subprocess.run([cxx, "-std=c++17", "-O1", "-I", os.path.join(HERE, "..", "csrc"),
                    os.path.join(HERE, "cpp", "fp16_conversions.cpp"), "-o", str(exe)], check=True)

    def run(mode, values):
        out = subprocess.run([str(exe), mode, *[f"{v:x}" for v in values]], check=True, capture_output=True, text=True)
        return [int(line, 16) for line in out.stdout.split()]
    return run


def f32(x):
    return int(np.float32(x).view(np.uint32))


FLOAT_TO_HALF = [
    (65504.0, 0x7BFF), (65519.99, 0x7BFF), (65520.0, 0x7C00), (1e6, 0x7C00), (-np.inf, 0xFC00),
    (1 + 2.0 ** -11, 0x3C00), (1 + 3 * 2.0 ** -11, 0x3C02), (2.0 ** -14, 0x0400), (2.0 ** -15, 0x0000),
    (-(2.0 ** -15), 0x8000), (-0.0, 0x8000), (0.76806640625, 0x3A25), (-0.9193115234375, 0xBB5B),
]


def test_float_to_half_vectors(converter):
    got = converter("to_half", [f32(v) for v, _ in FLOAT_TO_HALF] + [0x7FC00001, 0x7F800001])
    assert got == [h for _, h in FLOAT_TO_HALF] + [0x7E00, 0x7E00]


def test_float_to_half_matches_numpy_on_normal_range(converter):
    rng = np.random.default_rng(0)
    vals = rng.uniform(-65000, 65000, 2000).astype(np.float32) * rng.choice([1, 1e-3, 1e-4], 2000).astype(np.float32)
    vals = vals[np.abs(vals) >= 2.0 ** -14]
    got = converter("to_half", [int(v) for v in vals.view(np.uint32)])
    assert got == [int(h) for h in vals.astype(np.float16).view(np.uint16)]


def test_half_to_float_is_exact(converter):
    halves = np.arange(0, 65536, 7, dtype=np.uint32)
    halves = halves[((halves >> 10) & 0x1F) != 31]  # finite values; NaN payloads checked below
    got = np.array(converter("to_float", list(halves)), dtype=np.uint32)
    np.testing.assert_array_equal(got, halves.astype(np.uint16).view(np.float16).astype(np.float32).view(np.uint32))
    assert converter("to_float", [0x0001, 0x7C00]) == [f32(2.0 ** -24), 0x7F800000]
    (nan,) = converter("to_float", [0xFE00])
    assert nan >> 31 == 1 and np.isnan(np.uint32(nan).view(np.float32))
