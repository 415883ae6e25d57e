# Convenience targets; the build itself is CMake's.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Sub-makes, CMake's among them, would announce every directory they enter.
MAKEFLAGS += --no-print-directory

.PHONY: all build programs demo check check-sanitize fuzz deps clean

all: build

build:
	cmake -S . -B $(BUILD) -DOBERLAG_TESTS=ON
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

deps:
	scripts/deps.sh

# Installs what is missing, builds, and runs every test twice: in the
# normal build and in the sanitizer build; then runs the fuzz targets.
check: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) check-sanitize
	$(MAKE) fuzz

# The whole suite under ASan and UBSan.  Every sanitized process writes
# its report under sanitizer-reports/ (a detached process has no standard
# error); any file there fails the check, even when the test passed.
ASAN_BUILD ?= build-asan
check-sanitize:
	cmake -S . -B $(ASAN_BUILD) -DOBERLAG_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(ASAN_BUILD)/sanitizer-reports
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@if [ -n "$$(ls -A $(ASAN_BUILD)/sanitizer-reports 2>/dev/null)" ]; then \
	  cat $(ASAN_BUILD)/sanitizer-reports/*; \
	  echo "sanitizer reports in $(ASAN_BUILD)/sanitizer-reports" >&2; exit 1; fi

# Each fuzz target for FUZZ_SECONDS; a crash is kept under fuzz/crashes/.
FUZZ_SECONDS ?= 30
fuzz:
	FUZZ_BUILD=$(CURDIR)/build-fuzz fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)

# The table benchmark: oberlag -T against a baseline reader; not a test.
.PHONY: bench
bench: build
	cmake --build $(BUILD) --target bench
