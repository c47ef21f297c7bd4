#!/usr/bin/env bash
# A long fuzzing and concurrency run (the CI run of the same tests is seeded and short).
#   ZEB_FUZZ_EXAMPLES  hypothesis examples per function (default here 2000; CI 120)
#   ZEB_LOADER_FUZZ_CASES  damaged model files per loader (default here 1000; CI 60)
#   ZEB_FUZZ_SEED      seed (default here: a new one, printed, so that a failure can be re-run)
#   ZEB_STRESS_ROUNDS  rounds per thread of the concurrency stress test (default here 500; CI 20)
#   ZEB_STRESS_SECONDS time after which the stress threads stop early (default here 600; CI 60)
# Extra arguments go to pytest. Uses the installed package, or PYTHONPATH (e.g. build/dev/pkg).
set -euo pipefail
cd "$(dirname "$0")/.."
export ZEB_FUZZ_EXAMPLES=${ZEB_FUZZ_EXAMPLES:-2000}
export ZEB_LOADER_FUZZ_CASES=${ZEB_LOADER_FUZZ_CASES:-1000}
export ZEB_FUZZ_SEED=${ZEB_FUZZ_SEED:-$RANDOM}
export ZEB_STRESS_ROUNDS=${ZEB_STRESS_ROUNDS:-500}
export ZEB_STRESS_SECONDS=${ZEB_STRESS_SECONDS:-600}
echo "fuzz: ZEB_FUZZ_EXAMPLES=$ZEB_FUZZ_EXAMPLES ZEB_LOADER_FUZZ_CASES=$ZEB_LOADER_FUZZ_CASES ZEB_FUZZ_SEED=$ZEB_FUZZ_SEED ZEB_STRESS_ROUNDS=$ZEB_STRESS_ROUNDS"
exec "${PYTHON:-python3}" -m pytest -s tests/test_fuzz.py tests/test_fuzz_loaders.py tests/test_concurrency.py "$@"
