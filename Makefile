# Entry points. Every target installs what it needs first (scripts/setup).
#   make test    build everything and run every test through ctest
#   make run     the main job
#   make bench   benchmarks (Release), JSON results under build-bench/results
#   make fuzz    each libFuzzer target for FUZZ_SECONDS, FUZZ_JOBS at a time (clang)
#   make asan    the tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang)
#   make tsan    the tests under ThreadSanitizer (clang)
#   make soak    every program whole for SOAK_MINUTES under faults and hostile peers; a
#                report folder in SOAK_REPORT (not part of make test)
#   make soak-selfcheck   the soak with a leaking program in place of one viewer: must fail
JOBS         ?= $(shell nproc)
# Tests at a time for `make test`: at least four. Most tests wait on the programs they start
# and on timers, so on two cores two at a time left the cores half idle.
TEST_JOBS    ?= $(shell n=$(JOBS); [ $$n -lt 4 ] && n=4; echo $$n)
BUILD_DIR    ?= build
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
CTEST_ARGS   ?=
SOAK_MINUTES ?= 30
SOAK_SEED    ?=
SOAK_REPORT  ?= $(BUILD_DIR)/soak-report
GEN          := -G Ninja
# Paths inside this clone are hashed relative to it, so ccache hits across clones.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build test run bench fuzz asan tsan soak soak-selfcheck clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=OFF \
	  -DCORVEX_UNITY=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure $(CTEST_ARGS)

run: build
	@bash scripts/run $(BUILD_DIR)

bench: setup
	@cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DCORVEX_BENCH=ON -DCORVEX_UNITY=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench build-bench

fuzz: setup
	@cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=OFF \
	  -DCORVEX_FUZZ=ON -DCORVEX_UNITY=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@bash scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

asan: setup
	@cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=OFF \
	  -DCORVEX_SANITIZE=address,undefined -DCORVEX_UNITY=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

tsan: setup
	@cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=OFF \
	  -DCORVEX_SANITIZE=thread -DCORVEX_UNITY=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

soak: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target soak
	@SOAK_MINUTES=$(SOAK_MINUTES) SOAK_SEED=$(SOAK_SEED) SOAK_REPORT=$(abspath $(SOAK_REPORT)) \
	  $(BUILD_DIR)/tests/soak/soak --gtest_color=no

soak-selfcheck: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target soak
	@bash tests/soak/selfcheck.sh $(BUILD_DIR)/tests/soak/soak $(abspath $(SOAK_REPORT))-selfcheck

clean:
	rm -rf build build-bench build-fuzz build-asan build-tsan
