#!/usr/bin/env bash
# Every test, in phases: set-up, the suite on every core, the instruction-set
# confinement check, the sanitized build, and the suite against it.  Each
# phase ends with a line giving its time; the run ends with the phases' times
# and the two suites' summaries, pytest's own summary last, so that a run
# that executed no test shows it on its last line.
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-.venv/bin/python}
export PYTHON
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT
# Both cores (at most four workers on larger machines); a file's tests stay in
# one worker, so module fixtures run once.
workers=(-n auto --maxprocesses 4 --dist loadfile)

times=()
summaries=()

finish() {
  echo "== phase times"
  printf '   %s\n' "${times[@]}"
  for s in "${summaries[@]}"; do printf '== %s\n%s\n' "${s%%$'\t'*}" "${s#*$'\t'}"; done
  exit "$1"
}

# phase N NAME LOG COMMAND...: runs COMMAND, prints its time; a pytest phase
# (LOG not "-") keeps its output to quote the summary line at the end.
phase() {
  local n=$1 name=$2 log=$3
  shift 3
  echo "== $n/5 $name"
  local start=$SECONDS rc
  if [ "$log" = - ]; then
    "$@"
    rc=$?
  else
    "$@" 2>&1 | tee "$log_dir/$log"
    rc=$?
    summaries+=("$name"$'\t'"$(tail -n 1 "$log_dir/$log")")
  fi
  local took=$((SECONDS - start))
  times+=("$(printf '%-40s %5d s%s' "$n/5 $name" "$took" "$([ $rc -eq 0 ] || echo '  FAILED')")")
  echo "-- $name: $took s"
  [ $rc -eq 0 ] || finish $rc
}

phase 1 "set-up" - bash scripts/setup.sh
phase 2 "the suite" suite.log "$PYTHON" -m pytest -q -p no:cacheprovider "${workers[@]}" tests
phase 3 "instruction-set confinement check" - "$PYTHON" scripts/check_isa.py build
phase 4 "sanitized build" - bash scripts/test_sanitized.sh build
phase 5 "the suite, sanitized" sanitized.log bash scripts/test_sanitized.sh run "${workers[@]}" tests
finish 0
