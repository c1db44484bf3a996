# Thin front over CMake. `make demo` runs the main job, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo install format clean bench

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD)

demo: build
	scripts/run-demo $(BUILD)

# The test bed by hand: HOSTS hosts in network namespaces (as root), a table per host.
HOSTS ?= 20
.PHONY: testbed
testbed: build
	tests/hosts/testbed --build $(BUILD) --hosts $(HOSTS)

# The benchmark suite; BENCH_ARGS passes options on (for example --rounds 7 --scale 0.5).
bench: build
	scripts/run-bench $(BUILD) $(BENCH_ARGS)

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

.PHONY: fuzz
fuzz:
	scripts/run-fuzz $(or $(FUZZ_SECONDS),60) $(BUILD)-fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
