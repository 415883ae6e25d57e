# Convenience targets; the build itself is CMake's.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo check deps clean

all: build

build:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# Runs the example table in the foreground with a spool under build/.
demo: build
	mkdir -p $(BUILD)/spool
	$(BUILD)/oberlag -d -n -t examples/oberlagtab -S $(BUILD)/spool

deps:
	scripts/deps.sh

# Installs what is missing, builds, and runs every test.
check: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# The table benchmark: oberlag -T against a baseline reader; not a test.
.PHONY: bench
bench: build
	cmake --build $(BUILD) --target bench
