"""How the module is built and linked: one OpenMP runtime, really used."""

import ast
import pathlib
import re
import shutil
import subprocess
import sys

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


ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK_ISA = ROOT / "scripts" / "check_isa.py"

# A tier file in miniature: a template instance (a weak symbol) and a table
# function that hands out a file-local kernel.  NS opens the template's
# namespace, END closes it.
TIER_SOURCE = """
namespace zeb_cpu {}
NS template <int N> __attribute__((noinline)) void scale(float* a) { for (int i = 0; i < 64; ++i) a[i] *= N; } END
using namespace zeb_cpu;
namespace { void kernel(float* a) { scale<3>(a); } }
using Kernel = void (*)(float*);
Kernel tier_table() { return &kernel; }
"""
IN_TIER = ("namespace zeb_cpu { inline namespace tier_avx2 {", "} }")

# (object path inside a fake build tree, source, flags, expected complaint or None)
PLANTED = [
    ("_C_cpu.dir/csrc/ops/module.cpp.o", "int twice(int a) { return 2 * a; }", [], None),
    ("zeb_tier_avx2.dir/csrc/kernels/avx2.cpp.o",
     TIER_SOURCE.replace("NS", IN_TIER[0]).replace("END", IN_TIER[1]), ["-mavx2"], None),
    ("_C_cpu.dir/csrc/ops/hadamard.cpp.o",
     "void add(float* a, const float* b) { for (int i = 0; i < 64; ++i) a[i] += b[i]; }",
     ["-mavx2"], "baseline code uses vector instructions in add"),
    ("zeb_tier_avx2.dir/csrc/kernels/avx2.cpp.o",
     TIER_SOURCE.replace("NS", "").replace("END", ""), ["-mavx2"], "void scale<3>(float*) can be merged across tiers"),
    ("zeb_quant_avx2.dir/csrc/quant/avx2.cpp.o",
     "void table(float* a, const float* b) { for (int i = 0; i < 64; ++i) a[i] *= b[i]; }",
     ["-mavx2"], "table(float*, float const*) is callable from baseline code"),
]


@pytest.mark.parametrize("obj,source,flags,complaint", PLANTED, ids=["baseline-clean", "tier-clean", "baseline-vector",
                                                                    "tier-weak-symbol", "tier-vector-table"])
def test_isa_confinement_check_finds_planted_violations(tmp_path, obj, source, flags, complaint):
    cxx = shutil.which("g++")
    if cxx is None or shutil.which("objdump") is None:
        pytest.skip("g++ or objdump (binutils) not installed")
    out = tmp_path / "CMakeFiles" / obj
    out.parent.mkdir(parents=True)
    src = tmp_path / "src.cpp"
    src.write_text(source + "\n")
    subprocess.run([cxx, "-std=c++17", "-O2", "-c", *flags, str(src), "-o", str(out)], check=True)
    r = subprocess.run([sys.executable, str(CHECK_ISA), str(tmp_path)], capture_output=True, text=True)
    if complaint is None:
        assert r.returncode == 0 and "no violations" in r.stdout, r.stdout + r.stderr
    else:
        assert r.returncode == 1 and complaint in r.stdout, r.stdout + r.stderr


# Which folders of csrc/ a folder's files may include from: operators use the
# kernels, the quantiser uses the kernels' layout and decode tables, the
# runtime (the decode step) uses both, and the kernels include nothing of the
# layers above them (and no torch).
MAY_INCLUDE = {"kernels": {"kernels"}, "ops": {"ops", "kernels"}, "quant": {"quant", "kernels"},
               "runtime": {"runtime", "ops", "kernels"}}


def test_includes_point_down_the_layers():
    sources = sorted(p for p in (ROOT / "csrc").rglob("*") if p.suffix in (".h", ".cpp"))
    assert {p.parent.name for p in sources} == set(MAY_INCLUDE)
    wrong = []
    for p in sources:
        for line in p.read_text().splitlines():
            m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            layer = name.split("/", 1)[0] if "/" in name else None
            if quoted and layer not in MAY_INCLUDE[p.parent.name]:
                wrong.append(f"{p.relative_to(ROOT)}: {line.strip()}")
            if p.parent.name == "kernels" and re.match(r"(ATen|c10|torch|pybind11)/", name):
                wrong.append(f"{p.relative_to(ROOT)}: {line.strip()} (kernels do not use torch)")
    assert not wrong, "\n".join(wrong)


# The package's layers, lowest first: a module may import this package's modules of its own layer and of the
# layers below it, never of one above (the order CONTRIBUTING.md gives).  The core is the package's top-level
# modules (operators, modules, quantiser, tiers); the programs are the commands on top of everything.
LAYERS = ("core", "formats", "pipeline", "integrations", "models", "serve", "programs")
PROGRAMS = {"cli", "bench", "bench_scale", "bench_serving"}
# The one import that points up: importing the package installs the hook that registers the "zeb_trellis"
# method with transformers' from_pretrained (the hook imports nothing heavy until transformers is used).
UPWARD = {("zeb_trellis", "zeb_trellis.integrations.transformers.hook")}


def layer_of(module):
    parts = module.split(".")
    if len(parts) == 1 or parts[1].startswith("_C_"):
        return "core"
    return "programs" if parts[1] in PROGRAMS else parts[1] if parts[1] in LAYERS else "core"


def package_imports(package):
    """(importing module, imported module of this package) for every import in the package's sources."""
    for p in sorted(package.rglob("*.py")):
        rel = p.relative_to(package.parent).with_suffix("")
        parts = list(rel.parts[:-1] if rel.name == "__init__" else rel.parts)
        inside = parts if rel.name == "__init__" else parts[:-1]   # the package a relative import starts in
        for node in ast.walk(ast.parse(p.read_text())):
            if isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = inside[:len(inside) - node.level + 1] if node.level else []
                base = ".".join(base + ([node.module] if node.module else []))
                names = [base] if node.module else [f"{base}.{a.name}" for a in node.names]
            else:
                continue
            yield from ((".".join(parts), n) for n in names if n == "zeb_trellis" or n.startswith("zeb_trellis."))


def test_imports_point_down_the_layers_of_the_package():
    package = ROOT / "python" / "zeb_trellis"
    seen = list(package_imports(package))
    wrong = [f"{a} imports {b} ({layer_of(a)} -> {layer_of(b)})" for a, b in seen
             if LAYERS.index(layer_of(b)) > LAYERS.index(layer_of(a)) and (a, b) not in UPWARD]
    assert not wrong, "\n".join(wrong)
    assert {layer_of(a) for a, _ in seen} == set(LAYERS)


def import_says_why(lines, n):
    """Whether the import on line n, or the run of imports, comments and blank lines it stands in (up to a
    ``try:``), has a comment."""
    while n >= 0:
        line = lines[n].strip()
        if "#" in line:
            return True
        if line and not line.startswith(("import ", "from ")):
            return False
        n -= 1
    return False


def test_imports_inside_functions_say_why():
    """An import inside a function breaks a cycle or defers a heavy optional dependency, and a comment beside
    it or its run of imports says which: every other import belongs at the top of its module."""
    package = ROOT / "python" / "zeb_trellis"
    silent = []
    for p in sorted(package.rglob("*.py")):
        lines = p.read_text().splitlines()
        for node in ast.walk(ast.parse("\n".join(lines))):
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            for inner in ast.walk(node):
                if isinstance(inner, (ast.Import, ast.ImportFrom)):
                    if not import_says_why(lines, inner.lineno - 1):
                        silent.append(f"{p.relative_to(package)}:{inner.lineno}: {lines[inner.lineno - 1].strip()}")
    assert not silent, "\n".join(silent)


def test_version_matches_the_project_file():
    tomllib = pytest.importorskip("tomllib", reason="tomllib comes with Python 3.11")
    import zeb_trellis

    with open(ROOT / "pyproject.toml", "rb") as f:
        assert zeb_trellis.__version__ == tomllib.load(f)["project"]["version"]
