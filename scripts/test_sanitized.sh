#!/usr/bin/env bash
# The whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  The Python interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded into it, and leak
# detection is off (the interpreter keeps its allocations until exit).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
build="$(realpath -m "${SANITIZE_BUILD_DIR:-build/sanitize}")"
echo "building with AddressSanitizer and UBSan in $build (prints nothing; about 8 minutes on 2 cores) ..."
start=$SECONDS
bash scripts/dev_build.sh "$build" -DZEB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "built in $((SECONDS - start)) s; the suite against it ..."
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
[ $# -gt 0 ] || set -- tests
LD_PRELOAD="$preload" PYTHONPATH="$build/pkg" "$PYTHON" -m pytest -q -p no:cacheprovider "$@"
