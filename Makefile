# Quick start: `make run` builds and starts Layova, `make test` builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-windows bench bench-page fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only the program and its page, not the tests.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target layova layova_resources
	./$(BUILD_DIR)/layova

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS)

# The Windows build (mingw-w64, libraries from Debian's source packages) into
# build-windows/, started under Wine and checked through real requests.
test-windows:
	scripts/test-windows

# Imports every corpus document with the bench binary and prints the figures.
bench: build
	scripts/bench-corpus $(BUILD_DIR)/layova-bench

# The page on a large document in headless chromium (made under /tmp when missing, or
# BENCH_DOCUMENT=path): opening against the server alone, longest task, drag, toggle,
# save and reopen; then, without BENCH_DOCUMENT, the time to the composite shown and to
# interactive at 1x and 4x the pixels.
bench-page: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target layova layova_resources layova-growth-bench
	node bench/page_bench.js $(BUILD_DIR)/layova $(BENCH_DOCUMENT)

# Runs the PSD reader's fuzz target for FUZZ_SECONDS (default 60) under clang sanitizers.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz
