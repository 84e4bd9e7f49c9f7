# The two commands of the README, `make run` and `make test`, and the others of its table. Each target
# installs the Debian packages of its own purpose first (scripts/install-deps), nothing more.
BUILD ?= build
BUILD_DEB ?= build-deb
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

.PHONY: deps build run cluster cluster-ha cluster-restart test bench fuzz deb deb-check clean

deps:
	@scripts/install-deps run

# The two programs; the optional parts (tests, benchmarks) are built too where their packages are present.
build: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api vemra-payments
	@scripts/run

# Several API processes on one PostgreSQL behind HAProxy on 8081 (CLUSTER_APIS, default 3); see the README.
cluster:
	@scripts/install-deps run cluster
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api vemra-payments
	@scripts/cluster

# The same on a primary and a synchronous standby that pg_auto_failover's monitor fails over on its
# own; see the README.
cluster-ha:
	@scripts/install-deps run cluster
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api vemra-payments
	@scripts/cluster --ha

# While make cluster runs (in the same directory): the API processes restarted one after another
# with vemra-api built anew, none of their requests failing.
cluster-restart:
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api
	@scripts/cluster restart

# Every test, the PostgreSQL engine's server tests included: their packages are required here.
test:
	@scripts/install-deps run test
	@$(CONFIGURE) -DVEMRA_TESTS=ON -DVEMRA_POSTGRES_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, built with clang, ASan and UBSan in build-fuzz.
fuzz:
	@FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) scripts/fuzz

# The benchmark table (bench/run): vemra-api against nginx on loopback, with nginx and wrk installed.
bench:
	@scripts/install-deps run bench
	@$(CONFIGURE) -DVEMRA_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target vemra-api vemra-payments fixed_payments >/dev/null
	@BUILD=$(BUILD) bench/run

# The Debian package, $(BUILD_DEB)/vemra_<version>_<arch>.deb, from a Release build of the two programs alone.
deb:
	@scripts/install-deps run deb
	@cmake -S . -B $(BUILD_DEB) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DVEMRA_TESTS=OFF -DVEMRA_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_DEB) -j$(JOBS)
	@cd $(BUILD_DEB) && cpack -G DEB >/dev/null
	@ls $(BUILD_DEB)/vemra_*.deb

# The package installed on a plain Debian 12 in a chroot, its files checked and its service serving (as root).
deb-check: deb
	@scripts/install-deps deb-check
	@scripts/deb-check $(BUILD_DEB)/vemra_*.deb

clean:
	rm -rf $(BUILD) $(BUILD_DEB)
