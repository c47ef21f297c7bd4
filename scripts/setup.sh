#!/usr/bin/env bash
# Everything a fresh machine needs: the C++ toolchain, the pinned Python
# packages, then this package built against the installed torch.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v make >/dev/null || missing+=(make)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

"$PYTHON" -m pip install --quiet -r requirements.txt
# Built against the torch installed above, not in an isolated build environment.
"$PYTHON" -m pip install --quiet --no-build-isolation --no-deps .
