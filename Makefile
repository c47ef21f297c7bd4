# Everything installs into the project's own virtual environment (.venv);
# PYTHON=... installs into and runs that interpreter instead.
PYTHON ?= .venv/bin/python
export PYTHON

.PHONY: setup demo test bench dev smollm2

# All set-up on a fresh machine: toolchain, .venv, pinned packages (tests' and benchmarks' too),
# build and install.
setup:
	bash scripts/setup.sh

# The main job, through the command-line tool as a user runs it: SmolLM2-135M-Instruct
# quantised at R = 4 with the defaults (ldlq on its own text; kept in build/demo), a
# generation and its scores against the original.  Its set-up installs what the command
# needs, not the tests' packages.
demo:
	bash scripts/setup.sh --runtime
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

# SmolLM2-135M-Instruct quantised at R = 2, 3 and 4 and a budget of 2.5 bits, calibrated and
# fine-tuned on text the model writes itself, scored against the original on three kinds of
# text (the model file, its own text and the quantised models are cached in ~/.cache/zeb_trellis).
smollm2: setup
	$(PYTHON) scripts/smollm2_eval.py --bits 2,3,4,2.5 --modes ldlq --finetune 120 --calib-text own \
		--own-tokens 32768 --other-texts --threads 2 --json build/smollm2.json
	$(PYTHON) scripts/plot_quality.py build/smollm2.json --peer docs/peer_quality.json --out build/quality.png
