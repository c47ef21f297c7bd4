#!/usr/bin/env bash
# Development build without installing: builds into BUILD_DIR (default
# build/dev) and lays out BUILD_DIR/pkg/zeb_trellis with links to the Python
# sources and the built module.  Use it with PYTHONPATH=BUILD_DIR/pkg.
# Extra arguments go to cmake (e.g. -DZEB_SANITIZE=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/dev}")"
shift || true
PYTHON=${PYTHON:-python3}
py="$(command -v "$PYTHON")" || { echo "no interpreter $PYTHON (make setup creates .venv; or set PYTHON=...)" >&2; exit 1; }
# absolute, but not resolved: a virtual environment's python is a link to the base interpreter
py="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")"
cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE="$py" "$@" >/dev/null
ninja -C "$build" >/dev/null
pkg="$build/pkg/zeb_trellis"
mkdir -p "$pkg"
for f in "$root"/python/zeb_trellis/*; do
  case "$f" in *.so) continue ;; esac
  ln -sfn "$f" "$pkg/$(basename "$f")"
done
# copied beside and renamed over: a process still running the old module keeps its file intact
for so in "$build"/_C_*.so; do
  cp -f "$so" "$pkg/.$(basename "$so").new"
  mv -f "$pkg/.$(basename "$so").new" "$pkg/$(basename "$so")"
done
echo "PYTHONPATH=$build/pkg"
