# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemAvailable/ {print int($$2/2000000)}' /proc/meminfo) )); [ $$m -lt $$n ] && n=$$m; [ $$n -lt 1 ] && n=1; echo $$n)
CMAKE_FLAGS ?=

.PHONY: deps test-deps configure build test check-asan run bench clean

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

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own; any finding fails its test. Run it before landing changes
# to parsing or connection code.
ASAN_BUILD ?= build-asan
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
check-asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Only the server is built; ARGS go to `vasmid-server serve` (e.g. ARGS=--no-state).
run: deps
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target vasmid-server
	scripts/run-server $(BUILD) $(ARGS)

bench: test-deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release"
	$(BUILD)/bench/vasmid-bench
	bench/dashboard/run.sh $(BUILD)/bin/vasmid-server $(BUILD)/bench/dashboard
	$(BUILD)/bench/vasmid-login-bench
	$(BUILD)/bench/vasmid-fanout-bench
	$(BUILD)/bench/vasmid-config-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
