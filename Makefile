# Everything installs into the project's own virtual environment (.venv);
# PYTHON=... installs into and runs that interpreter instead.
PYTHON ?= .venv/bin/python
export PYTHON

.PHONY: setup demo test bench dev smollm2

# All set-up on a fresh machine: toolchain, .venv, pinned packages, build and install.
setup:
	bash scripts/setup.sh

# The main job, through the command-line tool as a user runs it: SmolLM2-135M-Instruct
# quantised at R = 4 with ldlq (kept in build/demo), a generation and its scores
# against the original.
demo: setup
	bash scripts/demo.sh

# The kernel, layer and quantiser benchmark tables.
bench: setup
	$(PYTHON) -m zeb_trellis.bench

# Every test, in timed phases: set-up, the suite, the instruction-set
# confinement check of the build, then the suite again against an
# AddressSanitizer/UBSan build.
test:
	bash scripts/test.sh

# Development build without installing; then PYTHONPATH=build/dev/pkg.
dev:
	bash scripts/dev_build.sh build/dev

# SmolLM2-135M-Instruct quantised at R = 2, 3 and 4 and a budget of 2.5 bits, the
# calibrated models also fine-tuned, against the original (the model file, the
# quantised layers and the fitted values are cached in ~/.cache/zeb_trellis).
smollm2: setup
	$(PYTHON) scripts/smollm2_eval.py --bits 2,3,4,2.5 --finetune 120 --json build/smollm2.json
	$(PYTHON) scripts/plot_quality.py build/smollm2.json --out docs/quality.png
