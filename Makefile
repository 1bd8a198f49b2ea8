# Two commands to start with: `make demo` (the module alone) and `make test`
# (the module, the store's GoogleTest suite and every pytest suite).
# PYTHON=<interpreter> picks the CPython; the default, from
# scripts/find-python.sh, is 3.8 when it is here, else the newest supported
# one with the GIL.
# Looked up once: every recipe below names the interpreter.
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell scripts/find-python.sh)
PYTHON_PICKED := default; PYTHON=... picks another
endif
ifeq ($(strip $(PYTHON)),)
$(error lorvex: no interpreter to build for (PYTHON=/path/to/python3.X picks one))
endif
PYVER := $(shell $(PYTHON) -c 'import sys, sysconfig; \
  print("%d.%d%s%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "", \
        "-tsan" if "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "") else ""))')
ifeq ($(PYVER),)
$(error lorvex: cannot run the interpreter '$(PYTHON)')
endif
# Said once per command, not again by the make runs that targets start.
ifeq ($(MAKELEVEL),0)
$(info lorvex: using Python $(PYVER) at $(PYTHON) ($(or $(PYTHON_PICKED),from PYTHON)))
endif

BUILD   := build
CMDIR   := $(BUILD)/cmake-$(PYVER)
VENV    := .venv/$(PYVER)
VPY     := $(VENV)/bin/python
# The machine's CMake where it reads CMakePresets.json (3.21 and later),
# else the one pip puts into the virtual environment.
CMAKE_MIN := 3.21
MACHINE_CMAKE := $(shell cmake --version 2>/dev/null | \
  awk 'NR == 1 { split($$3, v, "."); if (v[1] > 3 || (v[1] == 3 && v[2] >= 21)) print "cmake" }')
ifeq ($(origin CMAKE),undefined)
CMAKE   := $(or $(MACHINE_CMAKE),$(CURDIR)/$(VENV)/bin/cmake)
endif
CTEST   ?= $(patsubst %cmake,%ctest,$(CMAKE))
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

# $(call cmake-build,DIR,PRESET,OPTIONS[,TARGETS]) configures the project into
# DIR with the build variant PRESET of CMakePresets.json (dev, checked, asan,
# tsan, valgrind: each variant's settings are written there once) for the
# interpreter PYTHON, with OPTIONS and then the caller's CMAKE_ARGS, and
# builds TARGETS (default: all). Configuring a folder already configured the
# same way takes a fraction of a second and changes nothing, so it is done
# every time.
define cmake-build
$(CMAKE) --preset $(2) -B $(1) -DPython_EXECUTABLE=$(PYTHON) $(3) $(CMAKE_ARGS) >/dev/null
$(CMAKE) --build $(1) -j $(JOBS)$(if $(4), --target $(4))
endef

# GoogleTest, for the store's GoogleTest suite, is installed only for the
# goals that run it: `make demo` and `make build` need nothing beyond a C++
# compiler. The build's configuration is the same for every goal: the suite
# is configured wherever GoogleTest is found, and built only by test-native.
NATIVE_TESTS := $(if $(filter test test-native,$(MAKECMDGOALS)),ON,OFF)

.PHONY: all build test test-native test-python demo deps venv format clean help

all: build

deps:
	@scripts/install-deps.sh$(if $(filter ON,$(NATIVE_TESTS)), --gtest)

# Some test dependencies publish no wheels for the free-threaded ABI and
# would need a compiler toolchain to build from source: there only binary
# wheels are taken, at versions that exist for it.
FREE_THREADED_PIP := --only-binary :all: -c scripts/constraints-free-threaded.txt
PIP_INSTALL := $(VPY) -m pip install -q --disable-pip-version-check $(if $(filter %t %t-tsan,$(PYVER)),$(FREE_THREADED_PIP))

$(VENV)/.ready: scripts/requirements-test.txt scripts/constraints-free-threaded.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) -r scripts/requirements-test.txt
	$(if $(MACHINE_CMAKE),,$(PIP_INSTALL) 'cmake>=$(CMAKE_MIN)')
	touch $@

venv: $(VENV)/.ready

build: deps venv
	$(call cmake-build,$(CMDIR),dev,-DLORVEX_OUTPUT_DIR=$(CURDIR)/$(BUILD))

# GoogleTest installed after an earlier configuration (`make demo` on a new
# machine, then `make test`) is found when `build` configures again.
test-native: build
	@grep -qx 'LORVEX_STORE_TESTS:INTERNAL=ON' $(CMDIR)/CMakeCache.txt || { echo "lorvex: $(CMDIR) has no store_tests: CMake found no GoogleTest" \
	  "(scripts/install-deps.sh --gtest installs it)" >&2; exit 1; }
	$(CMAKE) --build $(CMDIR) -j $(JOBS) --target store_tests
	cd $(CMDIR) && $(CTEST) --output-on-failure --no-tests=error

# The same suite cross-compiled for aarch64 and run under qemu (a minute or
# two): the store's aarch64 code, NEON text passes included, without the
# wheels (scripts/store-tests-aarch64.sh).
.PHONY: test-native-aarch64
test-native-aarch64:
	@scripts/install-deps.sh --gtest
	CMAKE=$(CMAKE) JOBS=$(JOBS) scripts/store-tests-aarch64.sh

# On a free-threaded interpreter the tests of threads, conversions, callbacks
# and exit run in a pass of their own, against the test variant of the
# module (built into $(BUILD)/checked), which checks that no thread runs
# Python code while it holds a borrow not counted as running it
# (src/module/python_code_check.hpp): the profile hook it installs would
# change what other tests measure (allocation failures inside the
# interpreter's profiling, counts of objects).
CHECKED_TESTS := tests/module/test_conversion.py tests/module/test_binding.py tests/module/test_collector.py \
                 tests/reliability/test_threads.py tests/reliability/test_borrow_between_threads.py \
                 tests/reliability/test_free_threading.py tests/reliability/test_temporaries.py \
                 tests/reliability/test_hostile_collector.py tests/reliability/test_interpreter_exit.py \
                 tests/reliability/test_fork.py
FREE_THREADED := $(filter %t %t-tsan,$(PYVER))

.PHONY: build-checked
build-checked: build
	$(call cmake-build,$(CMDIR)-checked,checked,-DLORVEX_OUTPUT_DIR=$(CURDIR)/$(BUILD)/checked)

test-python: build browser-deps $(if $(FREE_THREADED),build-checked)
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) -X dev -W error::ResourceWarning -m pytest -q tests \
	  $(if $(FREE_THREADED),$(addprefix --ignore=,$(CHECKED_TESTS)))
	$(if $(FREE_THREADED),PYTHONPATH=$(CURDIR)/$(BUILD)/checked:$(CURDIR)/$(BUILD) $(VPY) -X dev \
	  -W error::ResourceWarning -m pytest -q -p no:cacheprovider $(CHECKED_TESTS))

test: test-native test-python

PAGER := PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) examples/pager.py --rows-per-page 2

# The tour, then the pager on the sample files: their list, a page, the last
# page of a table, and a page past the end, which must be refused with
# status 1 and one line.
demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) examples/demo.py
	@echo; echo '$$ python examples/pager.py --rows-per-page 2 --list examples/data/'
	@$(PAGER) --list examples/data/
	@echo; echo '$$ python examples/pager.py --rows-per-page 2 --table 2 --page 1 examples/data/'
	@$(PAGER) --table 2 --page 1 examples/data/
	@echo; echo '$$ python examples/pager.py --rows-per-page 2 --table 2 --page 3 examples/data/'
	@$(PAGER) --table 2 --page 3 examples/data/
	@echo; echo '$$ python examples/pager.py --rows-per-page 2 --table 2 --page 4 examples/data/'
	@$(PAGER) --table 2 --page 4 examples/data/; test $$? -eq 1
	@echo; echo 'Browse the same tables as web pages: make serve (then open http://127.0.0.1:8000/)'

# Formats the C and C++ sources with the checked-in .clang-format.
format:
	@scripts/install-deps.sh --clang-format
	$$(scripts/find-clang.sh clang-format) -i $$(git ls-files '*.cpp' '*.hpp' '*.c')

clean:
	rm -rf $(BUILD)

# The goals that matter, a line each; the comments at the top of each
# mk/*.mk file say more. PYTHON=<interpreter> picks the CPython of any goal.
help:
	@printf '%s\n' \
	  'make demo                the module built, its tour, and the pager on examples/data/' \
	  'make test                every test: the store'"'"'s GoogleTest suite and the whole pytest suite' \
	  'make build               the module alone, into build/' \
	  'make serve               the table browser on examples/data/, http://127.0.0.1:8000/' \
	  'make test-all-versions   make test on 3.8 to 3.15 and 3.13t (prepared when missing)' \
	  'make test-native-aarch64 the store'"'"'s GoogleTest suite for aarch64, under qemu' \
	  'make sanitize            the store and the module under ASan and UBSan' \
	  'make valgrind            the pytest suite under valgrind memcheck' \
	  'make tsan                the thread, exit and fork tests under ThreadSanitizer on 3.13t' \
	  'make fuzz                libFuzzer over the store' \
	  'make mutants             plausible faults planted one at a time: the tests must catch each' \
	  'make wheels              the sdist and a manylinux2014 wheel per CPython, x86-64 and aarch64' \
	  'make wheel-check         the test suite against each wheel installed' \
	  'make install-check       pip install . into a new environment, used from outside the tree' \
	  'make bench               memory, instructions and speed against the floor and other stores' \
	  'make bench-threads       calls from several threads at once, and the waits between them' \
	  'make bench-serve         the browser'"'"'s pages per second from 1 to 200 clients' \
	  'make format              the C and C++ sources formatted' \
	  'make clean               build/ removed'

# Further targets (benchmarks, sanitizers, packaging checks) live beside this file.
-include mk/*.mk
