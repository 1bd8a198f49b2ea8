# Reliability checks, one command each:
#   make sanitize   the store and the module under AddressSanitizer and
#                   UndefinedBehaviorSanitizer: the store's gtests, then the
#                   whole pytest suite against the uninstrumented interpreter
#   make valgrind   the pytest suite under valgrind memcheck
#   make fuzz       libFuzzer over the store for FUZZ_SECONDS (clang, as
#                   scripts/find-clang.sh finds it)
#   make soak       longer randomized runs and the >4 GiB round trips
#   make tsan       the thread, exit and fork tests under ThreadSanitizer (the
#                   children they start as well), on a free-threaded
#                   3.13 built with it (`make python-3.13t-tsan`, built when
#                   missing) and the module built with it too
#   make mutants    plausible faults planted one at a time in a scratch copy
#                   (scripts/mutants.py, which lists them): the tests must
#                   catch every one; prints the survivors
# Each builds into its own directories under $(BUILD), so none of them
# disturbs the regular build that `make test` uses.

.PHONY: sanitize sanitize-build valgrind valgrind-build fuzz soak tsan tsan-build tsan-run mutants

# --- sanitizers -------------------------------------------------------------
# Built with g++: the module uses std::source_location, which clang compiles
# only from release 15 on, and the machine's clang may be older (Debian 12
# ships 14). The runtime that gets preloaded is g++'s own.
SAN_CXX     ?= g++
SAN_DIR     := $(BUILD)/asan-$(PYVER)
SAN_CMDIR   := $(BUILD)/cmake-asan-$(PYVER)
SAN_RUNTIME  = $(shell $(SAN_CXX) -print-file-name=libasan.so)
# The interpreter is C: without the C++ runtime loaded up front, ASan cannot
# find the real __cxa_throw when the module throws its first exception.
SAN_CXXRT    = $(shell readlink -f $$($(SAN_CXX) -print-file-name=libstdc++.so))
# The interpreter itself leaks at exit by design, so leak detection is off;
# valgrind covers leaks. Anything else ends the run at the first report.
# Reports go to files: pytest captures the standard error of the tests, and
# a report from a child process would otherwise be lost with its output.
SAN_LOG      = $(CURDIR)/$(SAN_DIR)/report
SAN_ENV      = LD_PRELOAD="$(SAN_RUNTIME) $(SAN_CXXRT)" PYTHONMALLOC=malloc \
               ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=86:log_path=$(SAN_LOG):detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$(SAN_LOG)

sanitize-build: deps venv
	@scripts/install-deps.sh --gtest
	$(call cmake-build,$(SAN_CMDIR),asan,-DCMAKE_CXX_COMPILER=$(SAN_CXX) -DLORVEX_OUTPUT_DIR=$(CURDIR)/$(SAN_DIR),lorvex store_tests)

sanitize: sanitize-build
	rm -f $(SAN_LOG).*
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(SAN_CMDIR)/store_tests --gtest_brief=1
	$(SAN_ENV) PYTHONPATH=$(CURDIR)/$(SAN_DIR) $(VPY) -X dev -W error::ResourceWarning \
	  -m pytest -q -p no:cacheprovider tests || { cat $(SAN_LOG).* 2>/dev/null; exit 1; }
	@if ls $(SAN_LOG).* >/dev/null 2>&1; then cat $(SAN_LOG).*; echo "sanitizer reports above" >&2; exit 1; fi

# --- thread sanitizer -------------------------------------------------------
# Both sides instrumented: the interpreter (its own races are suppressed with
# the list its sources ship, kept beside it) and the module, built with g++
# like the interpreter so that one runtime serves both. Every report is
# collected and shown; any report fails the run.
TSAN_DIR     := $(BUILD)/tsan-$(PYVER)
TSAN_CMDIR   := $(BUILD)/cmake-tsan-$(PYVER)
TSAN_LOG      = $(CURDIR)/$(TSAN_DIR)/report
TSAN_PY_SUPP  = $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')/tsan-suppressions.txt
# The interpreter's own suppressions, and the project's few for races inside
# the interpreter's list code.
TSAN_SUPP     = $(CURDIR)/$(TSAN_DIR)/suppressions.txt
TSAN_ENV      = TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$(TSAN_LOG):suppressions=$(TSAN_SUPP)"

TSAN_TESTS    = tests/reliability/test_threads.py tests/reliability/test_borrow_between_threads.py \
                tests/reliability/test_free_threading.py tests/reliability/test_interpreter_exit.py \
                tests/reliability/test_fork.py

# The interpreter named at the start is not the one this runs on: say which is.
tsan:
	@py=$$(scripts/build-python-ft.sh --tsan) && echo "lorvex: make tsan runs on $$py" && \
	  $(MAKE) --no-print-directory tsan-run PYTHON="$$py"

tsan-build: deps venv
	$(call cmake-build,$(TSAN_CMDIR),tsan,-DLORVEX_OUTPUT_DIR=$(CURDIR)/$(TSAN_DIR),lorvex)

tsan-run: tsan-build
	rm -f $(TSAN_LOG).*
	cat $(TSAN_PY_SUPP) tests/reliability/tsan-suppressions.txt > $(TSAN_SUPP)
	$(TSAN_ENV) PYTHONPATH=$(CURDIR)/$(TSAN_DIR) $(VPY) -X dev -m pytest -q -p no:cacheprovider \
	  $(TSAN_TESTS) || { cat $(TSAN_LOG).* 2>/dev/null; exit 1; }
	@if ls $(TSAN_LOG).* >/dev/null 2>&1; then cat $(TSAN_LOG).*; echo "ThreadSanitizer reports above" >&2; exit 1; fi

# --- valgrind ---------------------------------------------------------------
# Debug info for readable stacks; an optimised build, as users run it.
VG_DIR     := $(BUILD)/valgrind-$(PYVER)
VG_CMDIR   := $(BUILD)/cmake-valgrind-$(PYVER)
VG_LOG     := $(VG_DIR)/memcheck.%p.log
VALGRIND   ?= valgrind
# Interpreter children that tests start are checked too; other programs are not.
VG_SKIP    := */nm,*/git,*/cmake,*/ctest,*/make,*/gmake,*/sh,*/bash,*/dash,*/cc,*/c++,*/g++*,*/gcc*,*/ld,*/as,*/pip*
VG_FLAGS   := --tool=memcheck --track-origins=yes --leak-check=full --show-leak-kinds=definite \
              --errors-for-leak-kinds=none --num-callers=40 \
              --trace-children=yes --trace-children-skip='$(VG_SKIP)'

valgrind-build: deps venv
	@command -v $(VALGRIND) >/dev/null 2>&1 || scripts/install-deps.sh --valgrind
	$(call cmake-build,$(VG_CMDIR),valgrind,-DLORVEX_OUTPUT_DIR=$(CURDIR)/$(VG_DIR))

# Judged from the logs: any memory error fails the run, and so does a block
# definitely lost whose allocation stack passes through lorvex. The
# interpreter's own blocks lost at exit are not this module's to answer for.
valgrind: valgrind-build
	rm -f $(VG_DIR)/memcheck.*.log
	PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(VG_DIR) LORVEX_UNDER_VALGRIND=1 \
	  $(VALGRIND) $(VG_FLAGS) --log-file=$(CURDIR)/$(VG_LOG) \
	  $(VPY) -X dev -m pytest -q -p no:cacheprovider tests/module tests/reliability
	$(VPY) tests/reliability/valgrind_verdict.py $(VG_DIR)/memcheck.*.log

# --- fuzzing ----------------------------------------------------------------
FUZZ_SECONDS ?= 60
FUZZ_DIR     := $(BUILD)/fuzz
FUZZ_FLAGS   ?=
# Asked for once fuzz-deps has installed what is missing.
FUZZ_CXX     ?= $(shell scripts/find-clang.sh --fuzzer)

.PHONY: fuzz-deps

fuzz-deps:
	@scripts/install-deps.sh --clang

# Plain C++ with no interpreter, a project of its own: not one of the
# module's build variants.
fuzz: fuzz-deps venv
	$(CMAKE) -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)
	mkdir -p $(FUZZ_DIR)/corpus
	cd $(FUZZ_DIR) && { ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ./store_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
	  -print_final_stats=1 -artifact_prefix=$(CURDIR)/$(FUZZ_DIR)/ $(FUZZ_FLAGS) corpus \
	  2>fuzz.log; status=$$?; grep -v '" # Uses: ' fuzz.log | tail -n 30; exit $$status; }

# --- soak -------------------------------------------------------------------
# The reliability tests again with their long variants switched on: more
# seeds and operations, more threads and rounds, and the big-data round trips
# (a cell over 4 GiB; peak memory stays under 16 GiB).
soak: build
	LORVEX_SOAK=1 PYTHONPATH=$(CURDIR)/$(BUILD) $(VPY) -X dev -W error::ResourceWarning \
	  -m pytest -q -p no:cacheprovider tests/reliability

# --- mutation run -----------------------------------------------------------
# Its scratch copy is build/mutants-<version>: each mutant rebuilds only
# what it touches there, and the regular build is left alone.
mutants: deps venv
	$(VPY) scripts/mutants.py --python $(PYTHON) --jobs $(JOBS)
