#!/usr/bin/env python3
"""Instruction-set confinement check of a build tree.

The module must load and run on any x86-64 CPU: vector instructions may only be
reached through a tier's kernel table, after the dispatcher has checked the CPU.
Two things could break that silently, and this script checks both on the
object files of a CMake build directory:

1. baseline objects (everything not built for a vector tier) contain no AVX,
   AVX2 or AVX-512 instruction at all (no VEX/EVEX mnemonic, no ymm/zmm/mask
   register);
2. every weak function a vector object defines (an inline function, a template
   instance) lives in the tier's own namespace: outside it, the linker could
   merge it with the baseline copy of the same name, and a baseline caller
   would then run vector code (weak data, such as the reference to the C++
   personality routine that exception tables use, holds no instructions);
3. the strong global functions of a vector object (its table function, which
   the dispatcher calls on every CPU) contain no vector instruction.

Usage: check_isa.py BUILD_DIR   (exit status 1 on a violation)
"""

import pathlib
import re
import subprocess
import sys

# The vector tiers' source files (csrc/kernels/<tier>.cpp, csrc/quant/<tier>.cpp),
# by file name, with the namespace their linkable symbols must use (the
# quantiser's qtier_<tier> ends in it too).  Every other object is baseline.
TIERS = {"avx512fp16": "tier_avx512fp16", "avx512": "tier_avx512", "avx2": "tier_avx2"}
SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent
VECTOR_INSN = re.compile(r"\t(v[a-z0-9]+|k[a-z]+[bwdq])\b|%[yz]mm\d|%k[0-7]\b")


def tier_of(obj):
    """The namespace of obj's tier, or None for a baseline object (obj: CMakeFiles/<target>.dir/.../<file>.cpp.o)."""
    return TIERS.get(obj.name.split(".", 1)[0])


def vector_functions(obj):
    """Names of the functions in obj that contain a vector instruction."""
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(obj)], capture_output=True,
                         text=True, check=True).stdout
    found, current = set(), None
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            current = head.group(1)
        elif current and VECTOR_INSN.search(line):
            found.add(current)
    return found


def defined_symbols(obj):
    """(weak functions, strong global functions) defined by obj, demangled."""
    out = subprocess.run(["nm", "-C", "--defined-only", str(obj)], capture_output=True, text=True,
                         check=True).stdout
    weak, strong = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) != 3:
            continue
        if parts[1] in "Ww":
            weak.append(parts[2])
        elif parts[1] == "T":
            strong.append(parts[2])
    return weak, strong


def source_of(obj):
    """The source file obj was compiled from: CMake names it CMakeFiles/<target>.dir/<path in the tree>.o."""
    parts = obj.parts
    rel = parts[next(i for i, p in enumerate(parts) if p.endswith(".dir")) + 1:]
    return SOURCE_ROOT.joinpath(*rel).with_suffix("")


def main(build_dir):
    found = sorted(pathlib.Path(build_dir).rglob("CMakeFiles/*.dir/**/*.o"))
    # A build tree kept from before a source file moved still holds its object.
    objects = [o for o in found if source_of(o).is_file()]
    if len(objects) < len(found):
        print(f"skipped {len(found) - len(objects)} objects whose source file no longer exists")
    if not objects:
        print(f"no object files under {build_dir}", file=sys.stderr)
        return 1
    problems = []
    for obj in objects:
        ns = tier_of(obj)
        if ns is None:
            problems += [f"{obj}: baseline code uses vector instructions in {f}" for f in sorted(vector_functions(obj))]
        else:
            weak, strong = defined_symbols(obj)
            problems += [f"{obj}: {s} can be merged across tiers (not in namespace {ns})"
                         for s in weak if f"{ns}::" not in s]
            vector = vector_functions(obj)
            problems += [f"{obj}: {s} is callable from baseline code but uses vector instructions"
                         for s in strong if s in vector]
    for p in problems:
        print(p)
    tiers = sum(tier_of(o) is not None for o in objects)
    print(f"checked {len(objects)} objects ({tiers} vector-tier): "
          f"{'no violations' if not problems else f'{len(problems)} violations'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build"))
