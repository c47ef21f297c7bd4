PYTHON ?= python3
export PYTHON

.PHONY: setup demo test bench dev

# All set-up on a fresh machine: toolchain, pinned packages, build and install.
setup:
	bash scripts/setup.sh

# The main job: tiers of this CPU, then the benchmark tables.
demo: setup
	$(PYTHON) -m zeb_trellis.bench

# Every test.
test: setup
	$(PYTHON) -m pytest -q tests

# Development build without installing; then PYTHONPATH=build/dev/pkg.
dev:
	bash scripts/dev_build.sh build/dev
