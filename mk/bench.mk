# `make bench`: times lorvex against its anchors and writes bench/results.svg.
# `make bench SCALE=1` adds the run with 10^7 entries (several GiB, minutes).
# `make bench-threads`: get_all from 1-8 threads at once, and the per-call
# cost of a call's bookkeeping (bench/threads.py), on the interpreter PYTHON.
BENCH_DIR  := $(BUILD)/bench-$(PYVER)
BENCH_ARGS := $(if $(filter-out 0,$(SCALE)),--scale,)

.PHONY: bench bench-floor bench-threads

bench-floor: build
	$(CMAKE) -S bench -B $(BENCH_DIR) -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)

bench: bench-floor
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/$(BENCH_DIR) $(VPY) bench/run.py --svg bench/results.svg $(BENCH_ARGS)

bench-threads: bench-floor
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/$(BENCH_DIR) $(VPY) bench/threads.py $(THREADS_ARGS)
