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

# Quick in-place rebuild for development (no install): build/dev, copied into python/.
dev:
	cmake -S . -B build/dev -G Ninja -DPython3_EXECUTABLE=$$(which $(PYTHON)) >/dev/null
	ninja -C build/dev
	cp build/dev/_C_cpu*.so python/zeb_trellis/
