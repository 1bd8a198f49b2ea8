# `make bench`: memory per entry (alone and under threads) and instruction
# counts under callgrind side by side, then reads with the cyclic GC at its
# defaults, then lorvex against its anchors; prints the target checks and
# writes the chart and every figure (results.svg, results.json) into
# build/bench-<version> (about six minutes on a busy 8-core machine).
# `make bench SCALE=1` adds the run with 10^7 entries (several GiB, minutes).
# `make bench-versions PYTHONS="3.8 3.13 3.13t"` runs `make bench` on each
# interpreter named (found by scripts/find-python.sh; 3.13t is built when
# missing) and prints their reports merged, figures side by side; each run's
# report, chart and figures stay in build/bench-versions.
# `make bench-readme` rewrites the README's benchmark figures and
# bench/results.svg from runs already made: RESULTS names their figures,
# the main run first (default: the last `make bench` on PYTHON); for
# instance RESULTS="build/bench-versions/3.8.json build/bench-versions/3.13.json".
# `make bench-threads`: get_all from 1-8 threads at once, and the per-call
# cost of a call's bookkeeping (bench/threads.py), on the interpreter PYTHON.
BENCH_DIR  := $(BUILD)/bench-$(PYVER)
BENCH_ARGS := $(if $(filter-out 0,$(SCALE)),--scale,)
BENCH_SVG  ?= $(BENCH_DIR)/results.svg
BENCH_JSON ?= $(BENCH_DIR)/results.json
RESULTS    ?= $(BENCH_JSON)
PYTHONS    ?= 3.8 3.13 3.13t
VERSIONS_DIR := $(BUILD)/bench-versions

.PHONY: bench bench-floor bench-valgrind bench-report bench-versions bench-threads bench-readme

bench-floor: build
	$(CMAKE) -S bench -B $(BENCH_DIR) -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS) >/dev/null
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)

# The instruction counts need valgrind; where it cannot be installed the
# report says they were skipped and the rest runs.
bench-valgrind:
	@command -v valgrind >/dev/null 2>&1 || scripts/install-deps.sh --valgrind || \
	  echo "valgrind could not be installed: the instruction counts are skipped" >&2

# The interpreter with lorvex and the floor extension on its path.
BENCH_PY  = PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/$(BENCH_DIR) $(VPY)
BENCH_RUN = $(BENCH_PY) bench/run.py --svg $(BENCH_SVG) --json $(BENCH_JSON) $(BENCH_ARGS)

bench: bench-floor bench-valgrind
	$(BENCH_RUN)

# 3.13t is built first when it is asked for and missing.
bench-versions: $(if $(filter 3.13t,$(PYTHONS)),python-3.13t)
	@mkdir -p $(VERSIONS_DIR); set -e; runs=""; for v in $(PYTHONS); do \
	  py=$$(scripts/find-python.sh $$v 2>/dev/null) || { echo "bench-versions: no CPython $$v here" >&2; exit 1; }; \
	  echo "==== CPython $$v: $$py"; \
	  $(MAKE) --no-print-directory -s bench-floor bench-valgrind PYTHON=$$py >$(VERSIONS_DIR)/$$v.build.log 2>&1 || \
	    { cat $(VERSIONS_DIR)/$$v.build.log; exit 1; }; \
	  { $(MAKE) --no-print-directory -s bench-report PYTHON=$$py BENCH_SVG=$(CURDIR)/$(VERSIONS_DIR)/$$v.svg \
	      BENCH_JSON=$(CURDIR)/$(VERSIONS_DIR)/$$v.json; \
	    echo $$? >$(VERSIONS_DIR)/$$v.status; } | tee $(VERSIONS_DIR)/$$v.txt; \
	  [ "$$(cat $(VERSIONS_DIR)/$$v.status)" = 0 ]; \
	  runs="$$runs $$v=$(VERSIONS_DIR)/$$v.txt"; \
	done; \
	echo; echo "==== side by side"; $(PYTHON) scripts/side_by_side.py $$runs

# The report alone, on what bench-floor built.
bench-report:
	@$(BENCH_RUN)

bench-readme:
	$(PYTHON) bench/readme.py --readme README.md --svg bench/results.svg $(RESULTS)

bench-threads: bench-floor
	$(BENCH_PY) bench/threads.py $(THREADS_ARGS)
