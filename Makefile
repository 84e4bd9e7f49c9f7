# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run cluster test bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run

# Several API processes on one PostgreSQL behind HAProxy on 8081 (CLUSTER_APIS, default 3); see the README.
cluster: build
	@scripts/cluster

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, built with clang, ASan and UBSan in build-fuzz.
fuzz:
	@FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) scripts/fuzz

# The benchmark table (bench/run): vemra-api against nginx on loopback, with nginx and wrk installed.
bench:
	@VEMRA_DEPS=bench scripts/install-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api vemra-payments fixed_payments >/dev/null
	@BUILD=$(BUILD) bench/run

clean:
	rm -rf $(BUILD)
