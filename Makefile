# One command each: `make demo`, `make test`, `make serve`. PYTHON=<interpreter> picks
# another CPython; the default is 3.8, found on PATH or through pyenv.
PYTHON ?= $(shell scripts/find-python.sh 3.8)
# The version and ABI, "3.13t" for a free-threaded build ("3.13t-tsan" for
# one built with ThreadSanitizer): builds and virtual environments are kept
# apart by it, since the ABIs share no binaries.
PYVER := $(shell $(PYTHON) -c 'import sys, sysconfig; \
  print("%d.%d%s%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "", \
        "-tsan" if "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "") else ""))')
ifeq ($(PYVER),)
$(error cannot run the interpreter '$(PYTHON)')
endif

BUILD   := build
CMDIR   := $(BUILD)/cmake-$(PYVER)
VENV    := .venv/$(PYVER)
VPY     := $(VENV)/bin/python
CMAKE   ?= $(shell cmake --version >/dev/null 2>&1 && echo cmake || echo $(CURDIR)/$(VENV)/bin/cmake)
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-native test-python demo deps venv format clean

all: build

deps:
	@scripts/install-deps.sh

# Some test dependencies publish no wheels for the free-threaded ABI and
# would need a compiler toolchain to build from source: there only binary
# wheels are taken, at versions that exist for it.
FREE_THREADED_PIP := --only-binary :all: -c scripts/constraints-free-threaded.txt
PIP_INSTALL := $(VPY) -m pip install -q --disable-pip-version-check $(if $(filter %t %t-tsan,$(PYVER)),$(FREE_THREADED_PIP))

$(VENV)/.ready: scripts/requirements-test.txt scripts/constraints-free-threaded.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) -r scripts/requirements-test.txt
	@cmake --version >/dev/null 2>&1 || $(PIP_INSTALL) 'cmake>=3.18'
	touch $@

venv: $(VENV)/.ready

build: deps venv
	$(CMAKE) -S . -B $(CMDIR) -DPython_EXECUTABLE=$(PYTHON) -DLORVEX_NATIVE_TESTS=ON \
	  -DLORVEX_OUTPUT_DIR=$(CURDIR)/$(BUILD) $(CMAKE_ARGS) >/dev/null
	$(CMAKE) --build $(CMDIR) -j $(JOBS)

test-native: build
	cd $(CMDIR) && ctest --output-on-failure

test-python: build browser-deps
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) -X dev -W error::ResourceWarning -m pytest -q tests

test: test-native test-python

SAMPLES := $(sort $(wildcard examples/data/*.csv))
PAGER   := PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) examples/pager.py

# The tour, then the pager on the sample files: a page, the last page, and a
# page past the end, which must be refused with status 1 and one line.
demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) examples/demo.py
	@echo; echo '$$ python examples/pager.py --rows 2 --page 1 examples/data/*.csv'
	@$(PAGER) --rows 2 --page 1 $(SAMPLES)
	@echo; echo '$$ python examples/pager.py --rows 2 --page 3 examples/data/*.csv'
	@$(PAGER) --rows 2 --page 3 $(SAMPLES)
	@echo; echo '$$ python examples/pager.py --rows 2 --page 4 examples/data/*.csv'
	@$(PAGER) --rows 2 --page 4 $(SAMPLES); test $$? -eq 1
	@echo; echo 'Browse the same tables as web pages: make serve (then open http://127.0.0.1:8000/)'

# Formats the C and C++ sources with the checked-in .clang-format.
format:
	@command -v clang-format-14 >/dev/null 2>&1 || { [ "$$(id -u)" -eq 0 ] && apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-format-14 >/dev/null; }
	clang-format-14 -i $$(git ls-files '*.cpp' '*.hpp' '*.c')

clean:
	rm -rf $(BUILD)

# Further targets (benchmarks, sanitizers, packaging checks) live beside this file.
-include mk/*.mk
