#!/usr/bin/env bash
# Everything a fresh machine needs: the C++ toolchain, the pinned Python
# packages, then this package built against the installed torch.
#   bash scripts/setup.sh             the packages of requirements-dev.txt: tests, benchmarks, integrations
#   bash scripts/setup.sh --runtime   those of requirements.txt alone: what the command needs
set -euo pipefail
cd "$(dirname "$0")/.."
requirements=requirements-dev.txt
case "${1:-}" in
  "") ;;
  --runtime) requirements=requirements.txt ;;
  *) echo "usage: bash scripts/setup.sh [--runtime]" >&2; exit 2 ;;
esac
# By default everything goes into a project-local virtual environment, .venv
# (created here with the first python3 on PATH); PYTHON=... uses that
# interpreter's environment instead.
PYTHON=${PYTHON:-.venv/bin/python}

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v make >/dev/null || missing+=(make)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ ! -x "$PYTHON" ] && [ "$PYTHON" = .venv/bin/python ]; then
  echo "creating the virtual environment .venv ..."
  python3 -m venv .venv
fi
echo "installing the pinned packages into $("$PYTHON" -c 'import sys; print(sys.prefix)') ..."
"$PYTHON" -m pip install --quiet --disable-pip-version-check -r "$requirements"
echo "building and installing zeb-trellis ..."
# Built against the torch installed above, not in an isolated build environment.
"$PYTHON" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
