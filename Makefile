# Convenience targets; the build itself is CMake's.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The parallelism is CMake's and ctest's; the steps here run one by one.
.NOTPARALLEL:
# Sub-makes, CMake's among them, would announce every directory they enter.
MAKEFLAGS += --no-print-directory
# Says what is still running whenever a step has been silent for 10 s.
HEARTBEAT = scripts/heartbeat.sh
CTEST = ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
STARTED := $(shell date +%s)

.PHONY: all build programs demo test test-steps suite-steps check check-steps check-sanitize check-ubsan fuzz deps clean

all: build

build:
	cmake -S . -B $(BUILD) -DOBERLAG_TESTS=ON -DOBERLAG_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# The two programs alone.  A tree configured here gets no tests, which
# need GoogleTest; build turns them on.
programs:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	  echo "configuring $(BUILD)/ for the programs alone"; \
	  mkdir -p $(BUILD); \
	  cmake -S . -B $(BUILD) -DOBERLAG_TESTS=OFF >$(BUILD)/configure.log 2>&1 || \
	    { cat $(BUILD)/configure.log >&2; exit 1; }; \
	fi
	@cmake --build $(BUILD) -j $(JOBS) --target oberlag oberlag-status

# One whole cycle of the example table in a few seconds, on a fresh spool
# under $(BUILD)/demo; see scripts/demo.sh.
demo: programs
	@scripts/demo.sh $(BUILD)

# While developing: the normal build and its suite, nothing installed,
# without the tests labelled slow, which wait a real minute or set up
# GlusterFS machines.
test:
	@$(HEARTBEAT) $(MAKE) test-steps

test-steps: build
	$(CTEST) -LE slow

# The whole suite of the normal build, the slow tests too.
suite-steps: build
	$(CTEST)

deps:
	@scripts/deps.sh

# What CI runs: installs what is missing, builds, and runs every test
# twice, in the normal build and in the sanitizer build; then runs the
# fuzz targets.
check:
	@echo "make check: installs what is missing (saying what first), builds and runs the"
	@echo "suite, builds and runs it again under ASan and UBSan, then fuzzes for"
	@echo "3 x $(FUZZ_SECONDS) s: about 5 min on 15 cores and 17 min on 2 when last timed,"
	@echo "and longer when packages are to be installed."
	@$(HEARTBEAT) $(MAKE) check-steps
	@t=$$(($$(date +%s) - $(STARTED))); echo "make check: all passed in $$((t / 60)) min $$((t % 60)) s"

check-steps: deps suite-steps check-sanitize check-ubsan fuzz

# The whole suite under ASan and UBSan.  Every sanitized process writes
# its report under sanitizer-reports/ (a detached process has no standard
# error); any file there fails the check, even when the test passed.
ASAN_BUILD ?= build-asan
check-sanitize:
	cmake -S . -B $(ASAN_BUILD) -DOBERLAG_SANITIZE=ON -DOBERLAG_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(ASAN_BUILD)/sanitizer-reports
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@if [ -n "$$(ls -A $(ASAN_BUILD)/sanitizer-reports 2>/dev/null)" ]; then \
	  cat $(ASAN_BUILD)/sanitizer-reports/*; \
	  echo "sanitizer reports in $(ASAN_BUILD)/sanitizer-reports" >&2; exit 1; fi

# The launch and reap tests once more under UBSan alone, where children
# start by clone as in the normal build (under ASan every child forks).
UBSAN_BUILD ?= build-ubsan
check-ubsan:
	cmake -S . -B $(UBSAN_BUILD) -DOBERLAG_SANITIZE=undefined -DOBERLAG_WERROR=ON
	cmake --build $(UBSAN_BUILD) -j $(JOBS) --target exec_test
	rm -rf $(UBSAN_BUILD)/sanitizer-reports
	ctest --test-dir $(UBSAN_BUILD) --output-on-failure -j $(JOBS) -L exec
	@if [ -n "$$(ls -A $(UBSAN_BUILD)/sanitizer-reports 2>/dev/null)" ]; then \
	  cat $(UBSAN_BUILD)/sanitizer-reports/*; \
	  echo "sanitizer reports in $(UBSAN_BUILD)/sanitizer-reports" >&2; exit 1; fi

# Each fuzz target for FUZZ_SECONDS; a crash is kept under fuzz/crashes/.
FUZZ_SECONDS ?= 30
fuzz:
	FUZZ_BUILD=$(CURDIR)/build-fuzz fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)

# The benchmarks, not tests (bench/): oberlag against baselines in the
# same run, each command in turn for 7 rounds or more.  All three run
# whatever one of them found; the last line says whether every target was
# met, and the status is 0 only then.
.PHONY: bench
bench: build
	cmake --build $(BUILD) --target bench_programs
	@bench/all.sh $(BUILD)/bench
