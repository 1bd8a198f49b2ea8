# `make bench`: times reads with the cyclic GC at its defaults against gc
# disabled, then lorvex against its anchors, prints the target checks and
# writes bench/results.svg (about two minutes).
# `make bench SCALE=1` adds the run with 10^7 entries (several GiB, minutes).
BENCH_DIR  := $(BUILD)/bench-$(PYVER)
BENCH_ARGS := $(if $(filter-out 0,$(SCALE)),--scale,)

.PHONY: bench bench-floor

bench-floor: build
	$(CMAKE) -S bench -B $(BENCH_DIR) -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)

bench: bench-floor
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/$(BENCH_DIR) $(VPY) bench/run.py --svg bench/results.svg $(BENCH_ARGS)
