# The table browser, examples/table_browser.py:
#   make serve          serve examples/data/ on http://127.0.0.1:8000/ (SERVE_HOST=, SERVE_PORT= to change,
#                       SERVE_ARGS= for more options, e.g. SERVE_ARGS="--rows-per-page 2")
#   make screenshot     a page of the greetings table in headless chromium, into examples/table_browser.png
#   make bench-serve    pages per second from 1, 16, 100 and 200 keep-alive clients against the browser (3 servers) on PYTHON;
#                       BENCH_PYTHONS="3.8 3.13" (versions for scripts/find-python.sh) compares several;
#                       then, on the first of them, the memory and page times of a table of a million rows
#                       and where a request's time goes; BENCH_SERVE_ARGS= for more options of bench/serve.py
#                       (e.g. BENCH_SERVE_ARGS="--servers 1")
#   make examples-deps  the browser's server (examples/requirements*.txt) into PYTHON's virtual environment
#   make browser-deps   chromium, for the test in a real browser; where it cannot be installed, that
#                       test is skipped and says why
SERVE_HOST    ?= 127.0.0.1
SERVE_PORT    ?= 8000
SERVE_ARGS    ?=
BENCH_PYTHONS ?=
BENCH_SERVE_ARGS ?= --split

.PHONY: serve screenshot bench-serve browser-deps examples-deps examples-python

# The browser's server, from examples/requirements.txt; uvicorn's C parser and
# event loop beside it where they publish wheels (not for 3.13t).
EXAMPLES_REQUIREMENTS := examples/requirements.txt $(if $(FREE_THREADED),,examples/requirements-speedups.txt)

$(VENV)/.examples-ready: $(VENV)/.ready examples/requirements.txt examples/requirements-speedups.txt
	$(PIP_INSTALL) $(addprefix -r ,$(EXAMPLES_REQUIREMENTS))
	touch $@

examples-deps: $(VENV)/.examples-ready

# The interpreter of PYTHON's virtual environment, where the server is installed.
examples-python:
	@echo $(CURDIR)/$(VPY)

serve: build examples-deps
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) examples/table_browser.py --host $(SERVE_HOST) --port $(SERVE_PORT) $(SERVE_ARGS) examples/data/

browser-deps: examples-deps
	@scripts/install-deps.sh --chromium || echo "chromium could not be installed: the test in a real browser is skipped" >&2

screenshot: build examples-deps
	@scripts/install-deps.sh --chromium
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) scripts/screenshot.py --out examples/table_browser.png \
	  --size 900,400 --target '/table?table=3&page=1' -- --rows-per-page 4 examples/data/

# Each interpreter's module is built into $(BUILD) beside the others (the
# file names carry the ABI), so one PYTHONPATH serves them all.
bench-serve: build examples-deps $(if $(filter 3.13t,$(BENCH_PYTHONS)),python-3.13t)
	@set -e; pythons="$(CURDIR)/$(VPY)"; \
	if [ -n "$(BENCH_PYTHONS)" ]; then \
	  pythons=; \
	  for v in $(BENCH_PYTHONS); do \
	    py=$$(scripts/find-python.sh $$v); \
	    $(MAKE) --no-print-directory build examples-deps PYTHON=$$py >/dev/null; \
	    pythons="$$pythons $$($(MAKE) -s --no-print-directory examples-python PYTHON=$$py)"; \
	  done; \
	fi; \
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) bench/serve.py $$(for py in $$pythons; do printf ' --python %s' $$py; done) $(BENCH_SERVE_ARGS)

# `make sanitize` runs the whole pytest suite, the browser's tests included,
# in the same environment.
sanitize-build: examples-deps
