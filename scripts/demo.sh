#!/usr/bin/env bash
# The main job as a user runs it, through the command-line tool: SmolLM2-135M-Instruct
# quantised at R = 4 with ldlq (calibrated on licence texts other than the scored one),
# a chat-formatted generation from the saved folder, and its scores against the original
# on three kinds of text.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-.venv/bin/python}
bin=$(dirname "$PYTHON")/zeb-trellis
out=${DEMO_DIR:-build/demo}
gguf=$("$PYTHON" -c 'from zeb_trellis.models.smollm2 import fetch_gguf; print(fetch_gguf())')
licences=/usr/share/common-licenses
calib=("$licences"/GPL-2 "$licences"/GPL-3 "$licences"/LGPL-2.1 "$licences"/MPL-2.0)
if [ ! -f "$out/R4-ldlq/config.json" ]; then
  "$bin" quantize "$gguf" -o "$out/R4-ldlq" --bits 4 --mode ldlq --calib "${calib[@]}" --calib-tokens 32768
fi
"$bin" generate "$out/R4-ldlq" "What is the capital of France? Answer in one sentence." --chat --max-tokens 48
"$bin" eval "$out/R4-ldlq" --reference "$gguf" --tokens 2048 --window 256   # three kinds of text
