# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemAvailable/ {print int($$2/2000000)}' /proc/meminfo) )); [ $$m -lt $$n ] && n=$$m; [ $$n -lt 1 ] && n=1; echo $$n)
CMAKE_FLAGS ?=

.PHONY: deps test-deps configure build test run bench clean

deps:
	scripts/install-deps --build-only

test-deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Only the server is built; ARGS go to `vasmid-server serve` (e.g. ARGS=--no-state).
run: deps
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target vasmid-server
	scripts/run-server $(BUILD) $(ARGS)

bench: deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release"
	$(BUILD)/bench/vasmid-bench

clean:
	rm -rf $(BUILD)
