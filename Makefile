PYTHON ?= python3
export PYTHON

.PHONY: setup demo test bench dev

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
