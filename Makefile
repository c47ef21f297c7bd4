PYTHON ?= python3
export PYTHON

.PHONY: setup demo test bench dev smollm2

# All set-up on a fresh machine: toolchain, pinned packages, build and install.
setup:
	bash scripts/setup.sh

# The main job: tiers of this CPU, then the benchmark tables.
demo: setup
	$(PYTHON) -m zeb_trellis.bench

# Every test: the suite, the instruction-set confinement check of the build,
# then the suite again against an AddressSanitizer/UBSan build.
test: setup
	$(PYTHON) -m pytest -q tests
	$(PYTHON) scripts/check_isa.py build
	bash scripts/test_sanitized.sh

# Development build without installing; then PYTHONPATH=build/dev/pkg.
dev:
	bash scripts/dev_build.sh build/dev

# SmolLM2-135M-Instruct quantised at R = 2, 3 and 4 against the original (the
# model file and the quantised layers are cached in ~/.cache/zeb_trellis).
smollm2: setup
	$(PYTHON) scripts/smollm2_eval.py
