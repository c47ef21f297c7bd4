#!/usr/bin/env bash
# The main job as a user runs it, through the command-line tool: SmolLM2-135M-Instruct
# quantised at R = 4 with the defaults (ldlq, calibrated on text the model writes itself),
# a chat-formatted generation from the saved folder, and its scores against the original
# on three kinds of text none of which the calibration holds.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-.venv/bin/python}
bin=$(dirname "$PYTHON")/zeb-trellis
out=${DEMO_DIR:-build/demo}
model=HuggingFaceTB/SmolLM2-135M-Instruct   # downloaded from the Hugging Face hub on first use
if [ ! -f "$out/R4/config.json" ]; then
  "$bin" quantize "$model" -o "$out/R4" --bits 4
fi
"$bin" generate "$out/R4" "What is the capital of France? Answer in one sentence." --chat --max-tokens 48
"$bin" eval "$out/R4" --reference "$model" --tokens 2048 --window 256   # three kinds of text
