# Thin front over CMake. `make demo` runs the main job, `make test` builds and runs every test.
# Each target installs the Debian packages of its purpose first (scripts/install-deps) and
# builds what that purpose needs: `make`, `make demo` and `make install` neither the tests nor
# the benchmarks (nor what only they need, such as the browser), `make test` everything.
BUILD ?= build
DEB_BUILD ?= build-deb
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

# CMAKE_ARGS comes after these, so that it can say otherwise.
LEAN := -DSKYLARK_BUILD_TESTS=OFF -DSKYLARK_BUILD_BENCH=OFF
FULL := -DSKYLARK_BUILD_TESTS=ON -DSKYLARK_BUILD_BENCH=ON
configure = cmake -S . -B $(1) $(2) $(CMAKE_ARGS)
compile = cmake --build $(1) -j $(JOBS)

.PHONY: all deps build test demo install uninstall deb format clean bench testbed fuzz
# The builds below are makes of their own: without this, each says where it enters and leaves.
MAKEFLAGS += --no-print-directory

all: build

deps:
	@scripts/install-deps build

build: deps
	$(call configure,$(BUILD),$(LEAN))
	$(call compile,$(BUILD))

test:
	@scripts/install-deps test
	$(call configure,$(BUILD),$(FULL))
	$(call compile,$(BUILD))
	scripts/run-tests $(BUILD)

demo: build
	scripts/run-demo $(BUILD)

# Installs into /usr/local, or PREFIX; where the loader's cache covers the folder, ldconfig runs.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Removes what the last install from $(BUILD) put in place, wherever it went.
uninstall:
	cmake --build $(BUILD) --target uninstall

# Debian packages in $(DEB_BUILD): run-time libraries, development files, tools. -O2 as Debian
# builds (CPack strips the files): at -O3, GCC 12 warns falsely (-Wrestrict) in std::string.
# The same sources make the same packages from any folder (scripts/check-packages checks it).
deb:
	@scripts/install-deps deb
	$(call configure,$(DEB_BUILD),$(LEAN) -DSKYLARK_BUILD_EXAMPLES=OFF \
	  -DSKYLARK_REPRODUCIBLE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr)
	$(call compile,$(DEB_BUILD))
	cd $(DEB_BUILD) && cpack -G DEB
	@ls -1 $(DEB_BUILD)/*.deb

# The test bed by hand: HOSTS hosts in network namespaces (as root), a table per host.
HOSTS ?= 20
testbed:
	@scripts/install-deps test
	$(call configure,$(BUILD),$(FULL))
	$(call compile,$(BUILD))
	tests/hosts/testbed --build $(BUILD) --hosts $(HOSTS)

# The benchmark suite; BENCH_ARGS passes options on (for example --rounds 7 --scale 0.5).
bench:
	@scripts/install-deps test
	$(call configure,$(BUILD),-DSKYLARK_BUILD_BENCH=ON)
	$(call compile,$(BUILD))
	scripts/run-bench $(BUILD) $(BENCH_ARGS)

fuzz:
	@scripts/install-deps test
	scripts/run-fuzz $(or $(FUZZ_SECONDS),60) $(BUILD)-fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(DEB_BUILD)
