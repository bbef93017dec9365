# Entry points: `make serve` (demo on :8080) and `make check` (every test).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
TSAN_BUILD ?= build-tsan
PYTHON ?= /usr/bin/python3
SOAK_SECONDS ?= 180
IDLE_CONNECTIONS ?= 10000
FUZZ_CXX ?= clang++-14
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_PARALLEL ?= 1

.PHONY: format format-check all deps deps-bench configure build build-asan check unit serve demo clean fuzz-build fuzz fuzz-smoke tsan soak conformance

all: build

deps:
	@bash scripts/install-deps.sh

deps-bench:
	@bash scripts/install-deps.sh bench

# The libraries of the Windows build, cross-built from Debian's sources into
# build-windows/deps (once per version and machine: ~/.cache/lumbra-windows-deps;
# LUMBRA_WINDOWS_DEPS_CACHE=off keeps them in the build folder only).
.PHONY: windows-deps windows-probe
windows-deps:
	JOBS=$(JOBS) bash scripts/windows-deps.sh

# Proves the cross toolchain: tools/windows-probe, linked statically against
# those libraries, runs under Wine (prefix in build-windows/wineprefix).
windows-probe: windows-deps
	cmake -S tools/windows-probe -B build-windows/probe -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build build-windows/probe -j $(JOBS)
	bash scripts/wine-run.sh build-windows/probe/windows_probe.exe

# lumbra.exe: the server as a Windows console program, cross-built with
# MinGW and statically linked (build-windows/lumbra.exe, no DLLs beside it).
# check-windows runs its unit tests and a part of the integration tests
# under Wine (tests/integration/windows.txt lists them).
.PHONY: windows check-windows package-windows
WIN_BUILD ?= build-windows/build
$(WIN_BUILD)/build.ninja: | windows-deps
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_WERROR=ON \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	    -DLUMBRA_FUZZ_REPLAY=OFF -DLUMBRA_CHECK_HEADERS=OFF

windows: windows-deps $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS) --target lumbra
	cp $(WIN_BUILD)/lumbra.exe build-windows/lumbra.exe
	@bash scripts/wine-run.sh --check-dlls build-windows/lumbra.exe
	@ls -l build-windows/lumbra.exe

check-windows: windows
	cmake --build $(WIN_BUILD) -j $(JOBS)
	bash scripts/wine-run.sh --warm
	bash scripts/check-windows.sh $(WIN_BUILD) $(JOBS)

package-windows: windows
	bash scripts/package-windows.sh build-windows/lumbra.exe build-windows

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build: clang with AddressSanitizer + UndefinedBehaviorSanitizer,
# light optimisation and line tables only (it is built on every check, so its
# compile time counts). The libraries also carry libFuzzer's coverage
# instrumentation, so the same build runs the tests under the sanitizers and
# links the fuzz targets with libFuzzer: one sanitizer build instead of two.
SAN_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DLUMBRA_CHECK_HEADERS=OFF
$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(SAN_FLAGS) -DLUMBRA_WERROR=ON \
	    -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DLUMBRA_SANITIZE=address,undefined \
	    -DLUMBRA_FUZZ_LIBFUZZER=ON $(CMAKE_FLAGS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Normal build: unit + integration tests (with the container image, built
# once from the package); sanitizer build: unit + integration
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Both
# replay the saved fuzz inputs; fuzz-smoke fuzzes each target briefly. Then
# the concurrency test against a ThreadSanitizer build (CHECK_TSAN=0 skips)
# and last the HTTP/2 conformance run (CHECK_CONFORMANCE=0 skips).
CHECK_TSAN ?= 1
CHECK_CONFORMANCE ?= 1
# The Windows build under Wine (CHECK_WINDOWS=0 skips).
CHECK_WINDOWS ?= 1
check: format-check build build-asan fuzz-smoke image
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	if [ "$(CHECK_TSAN)" = 1 ]; then $(MAKE) tsan; fi
	if [ "$(CHECK_WINDOWS)" = 1 ]; then $(MAKE) check-windows; fi
	@if [ "$(CHECK_CONFORMANCE)" != 1 ]; then :; \
	elif [ -f ../shared/conformance/h2spec/build.sh ]; then $(MAKE) conformance; \
	else echo "conformance: skipped (the h2spec sources are not at ../shared/conformance/h2spec)"; fi

# libFuzzer targets come from the sanitizer build.
fuzz-build: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_targets

# Every target for FUZZ_SECONDS (FUZZ_PARALLEL at a time); new inputs stay
# in $(ASAN_BUILD)/corpus, crashes in $(ASAN_BUILD)/artifacts.
fuzz: fuzz-build
	bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# A few seconds per target: catches what a change breaks at once.
fuzz-smoke: fuzz-build
	bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS) 1

# Debian package from the normal Release build (its install rules and man
# page switched on there; tests and fuzz targets are built but never
# installed), then CPack; lintian must find no error and no warning in it.
# One build serves the tests, the package and the image, so `make check`
# compiles the program once.
.PHONY: package
PKG_BUILD := $(BUILD)
package: build
	@bash scripts/install-deps.sh package
	cmake -S . -B $(BUILD) -DLUMBRA_PACKAGE=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && rm -f lumbra_*.deb && cpack -G DEB
	lintian --fail-on error,warning $(BUILD)/lumbra_*.deb
	@ls -1 $(BUILD)/lumbra_*.deb

# Container image from that package, with no base image from anywhere:
# $(BUILD)/lumbra-VERSION.oci.tar (scripts/build-image.sh), for `podman load`
# or `docker load`; test_deploy_image.py runs it.
.PHONY: image
VERSION := $(shell sed -n 's/^project(lumbra VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
image: package
	bash scripts/build-image.sh $(PKG_BUILD)/lumbra_$(VERSION)_*.deb $(BUILD)/lumbra-$(VERSION).oci.tar

# Benchmarks (timings, not tests): Google Benchmark micro-benchmarks of the
# request path, instructions per request under callgrind, then the shared
# harness against nginx and h2o and the start-up indexing benchmark.
# BENCH_ARGS passes options to micro_bench (e.g. --benchmark_filter=Entry).
# The shared harness is the one thing outside this repository that `bench`
# uses, always at ../shared/bench (see its README.md); without it, `bench`
# stops before building anything.
.PHONY: bench micro-bench callgrind-requests callgrind-h2 idle-connections syscalls-per-request \
    cpu-per-request file-calls
BENCH_ARGS ?=
override SHARED_BENCH := ../shared/bench
SHARED_BENCH_SCRIPTS := $(SHARED_BENCH)/run.sh $(SHARED_BENCH)/index-bench.sh
ifneq ($(filter bench,$(MAKECMDGOALS)),)
ifneq ($(wildcard $(SHARED_BENCH_SCRIPTS)),$(SHARED_BENCH_SCRIPTS))
$(error make bench needs the shared benchmark harness (run.sh, index-bench.sh) in \
    $(SHARED_BENCH) = $(abspath $(SHARED_BENCH)), beside this repository; it is missing)
endif
endif

micro-bench: build deps-bench
	cmake -S . -B $(BUILD) -DLUMBRA_MICRO_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target micro_bench
	$(BUILD)/bench/micro_bench $(BENCH_ARGS)

callgrind-requests: build deps-bench
	bash bench/callgrind-requests.sh $(BUILD)/lumbra

# The same for HTTP/2 over TLS, the path of the benchmark's S2.
callgrind-h2: build deps-bench
	bash bench/callgrind-h2.sh $(BUILD)/lumbra

idle-connections: build
	python3 bench/idle-connections.py $(BUILD)/lumbra

syscalls-per-request: build deps-bench
	bash bench/syscalls-per-request.sh $(BUILD)/lumbra

# Server CPU per request in S1 and S2 against h2o; CPU_PROFILE=1 adds a split
# by function group.
cpu-per-request: build deps-bench
	CPU_H2O=1 bash bench/cpu-per-request.sh $(BUILD)/lumbra

# CPU per request of an archive request's file work: plain calls against
# io_uring batches (bench/file_calls.cpp).
file-calls: build deps-bench
	cmake -S . -B $(BUILD) -DLUMBRA_MICRO_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target file_calls
	taskset -c 0 $(BUILD)/bench/file_calls

bench: build micro-bench callgrind-requests
	LUMBRA_BIN=$(BUILD)/lumbra bash $(SHARED_BENCH)/run.sh
	LUMBRA_BIN=$(BUILD)/lumbra bash $(SHARED_BENCH)/index-bench.sh

# HTTP/2 conformance: the h2spec suite, whose sources (with every module it
# needs) are the one other thing outside this repository that `conformance`
# uses, always at ../shared/conformance/h2spec. It is built offline into the
# build folder and run against the HTTPS listener of $(BUILD)/lumbra with a
# certificate, content and configuration of its own; every case must pass.
.PHONY: conformance
override SHARED_H2SPEC := ../shared/conformance/h2spec
H2SPEC_BIN := $(BUILD)/h2spec/h2spec
ifneq ($(filter conformance,$(MAKECMDGOALS)),)
ifeq ($(wildcard $(SHARED_H2SPEC)/build.sh),)
$(error make conformance needs the h2spec sources in $(SHARED_H2SPEC) = \
    $(abspath $(SHARED_H2SPEC)), beside this repository; they are missing)
endif
endif

$(H2SPEC_BIN): | deps
	bash $(SHARED_H2SPEC)/build.sh $(abspath $(H2SPEC_BIN))

conformance: build $(H2SPEC_BIN)
	H2SPEC=$(abspath $(H2SPEC_BIN)) bash $(SHARED_H2SPEC)/run-against.sh \
	    --out $(BUILD)/h2spec/results $(BUILD)/lumbra

# The concurrency test against a ThreadSanitizer build of the server: any
# report stops the server (halt_on_error) and fails the test.
$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SAN_FLAGS) -DLUMBRA_WERROR=ON \
	    -DLUMBRA_SANITIZE=thread -DLUMBRA_TESTS=OFF -DLUMBRA_FUZZ_REPLAY=OFF $(CMAKE_FLAGS)

tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target lumbra
	cd tests/integration && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    LUMBRA_BIN=$(CURDIR)/$(TSAN_BUILD)/lumbra \
	    $(PYTHON) -m pytest -q -p no:cacheprovider test_reliability_concurrency.py

# Minutes of mixed HTTP/1.1 and HTTP/2 load, then 10,000 idle keep-alive
# connections; loopback only. Not part of check.
soak: build
	$(PYTHON) tests/soak/soak.py --bin $(BUILD)/lumbra --seconds $(SOAK_SECONDS)
	$(PYTHON) tests/soak/idle.py --bin $(BUILD)/lumbra --connections $(IDLE_CONNECTIONS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit -j $(JOBS)

demo: build
	python3 examples/make_demo.py examples/demo

serve: demo
	@echo "serving examples/demo on http://localhost:8080/ (Ctrl-C stops)"
	$(BUILD)/lumbra examples/demo/lumbra.yaml

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# Formatting: every C++ file of ours as .clang-format says. `make format`
# rewrites them; `make check` only checks (and names what differs).
CLANG_FORMAT ?= clang-format-14
# (generated tables excluded: their generator writes them as they are)
FORMAT_FILES = $(filter-out src/common/unicode_tables.cpp,$(shell git ls-files -- '*.cpp' '*.hpp' 2>/dev/null))
format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)
format-check: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES) && echo "format: all files formatted"
