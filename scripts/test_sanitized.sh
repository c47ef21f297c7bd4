#!/usr/bin/env bash
# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  The Python interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded into it, and leak
# detection is off (the interpreter keeps its allocations until exit).
#
#   scripts/test_sanitized.sh build        the sanitized build only
#   scripts/test_sanitized.sh run [ARGS]   the suite against it (pytest ARGS, default: tests on every core)
#   scripts/test_sanitized.sh [ARGS]       both
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
build="$(realpath -m "${SANITIZE_BUILD_DIR:-build/sanitize}")"
what=all
case "${1:-}" in build | run) what=$1; shift ;; esac

if [ "$what" != run ]; then
  # Only the vector tiers this CPU runs: the others' tests skip here anyway.
  # The installed package answers; without one, every tier is built.
  tiers=$("$PYTHON" -c 'import zeb_trellis; print(";".join(t for t in zeb_trellis.available_isas() if t != "scalar"))' \
          2>/dev/null) || tiers="avx2;avx512;avx512fp16"
  echo "building with AddressSanitizer and UBSan in $build (vector tiers: ${tiers:-none}) ..."
  bash scripts/dev_build.sh "$build" -DZEB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DZEB_TIERS=$tiers" >/dev/null
fi

if [ "$what" != build ]; then
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  [ $# -gt 0 ] || set -- -n auto --maxprocesses 4 --dist loadfile tests
  LD_PRELOAD="$preload" PYTHONPATH="$build/pkg" "$PYTHON" -m pytest -q -p no:cacheprovider "$@"
fi
