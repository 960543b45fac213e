# Thin wrapper over CMake. `make test` is what CI runs.
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
# ccache is looked up when a tree is configured, after `deps` has installed
# it (a fresh machine has none when make starts). It sees paths relative to
# the tree, so another clone of it reuses the cache.
LAUNCHER = $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps test build run bench fuzz clean format

deps:
	tools/install-deps

# The test tree: Debug, clang 16, the address and undefined-behaviour
# checkers and the fuzzers' coverage instrumentation. `make fuzz` builds its
# fuzz targets, so CI compiles the tree once for both.
build/test/build.ninja: | deps
	cmake -S . -B build/test $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DORVANTA_SANITIZE=ON -DORVANTA_FUZZ=ON -DORVANTA_UNITY=ON

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer ctest --output-on-failure -j $(JOBS) --timeout 900

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# A local grid under local-grid/ (made once, then reused) until Ctrl-C:
# one introducer, ten storage nodes, one client. Builds only the programs it
# runs.
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quarn grid_tool
	tools/local-grid

bench: build
	tools/run-benchmarks build/release

# Builds only the fuzz targets (and the libraries they need) in the test
# tree, then runs each for FUZZ_SECONDS. FUZZ_SEED fixes the fuzzers' seed
# (CI does, so that a run can be repeated); by default each run draws a new
# one.
fuzz: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target fuzzers
	tools/run-fuzzers build/test $(or $(FUZZ_SECONDS),60) $(FUZZ_SEED)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
