# Corvane: the two commands of the README, and a few helpers.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo demo-programs screenshots bench fuzz test-asan test-tsan clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# What the demo runs, and all that it builds: the three sample programs
# (each brings the drivers it loads) and the telnet caller of its last act.
# The tests and benchmarks are built by make test and make bench.
DEMO_TARGETS = demo_server demo_client demo_host telnet_caller

demo-programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

# The main job: the sample server and client on loopback, then the host.
demo: demo-programs
	bash scripts/demo $(BUILD)

# The README's pictures: the demo on a virtual X display (xvfb-run), every
# window taken while its transfer is under way.
screenshots: demo-programs
	xvfb-run -a bash scripts/demo $(BUILD) --screenshots docs/screenshots

bench: build
	@bash scripts/run-bench $(BUILD)

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCORVANE_SANITIZE="address;undefined" -DCORVANE_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300

# The fuzz targets (fuzz/, clang's libFuzzer) in a build of their own, each
# run for FUZZ_SECONDS; not part of make test.
FUZZ_SECONDS ?= 15
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_SAMPLES=OFF \
	  -DCORVANE_BUILD_EXAMPLES=OFF
	cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
