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

build/test/build.ninja: | deps
	cmake -S . -B build/test $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 900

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

# Builds only the fuzz targets (and the libraries they need), then runs each
# for FUZZ_SECONDS. -O1 with line tables: quick to build, fast enough to
# fuzz, and crash stacks still name functions and lines. FUZZ_SEED fixes
# the fuzzers' seed (CI does, so that a run can be repeated); by default each
# run draws a new one.
fuzz: deps
	cmake -S . -B build/fuzz $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORVANTA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	tools/run-fuzzers build/fuzz $(or $(FUZZ_SECONDS),60) $(FUZZ_SEED)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
