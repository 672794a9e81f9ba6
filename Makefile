# Set-up commands over CMake; see README.md. Each target first installs the
# Debian packages it needs that the machine lacks.
BUILD ?= build
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
FUZZ_SECONDS ?= 60
NEED = tools/need-packages.sh

BUILD_PKGS = cmake make g++ libc6-dev libcdb-dev
TEST_PKGS = $(BUILD_PKGS) binutils libgtest-dev fuse3 bindfs python3 e2fsprogs systemd
FUZZ_PKGS = $(BUILD_PKGS) clang libclang-rt-14-dev
BENCH_PKGS = $(BUILD_PKGS) libbenchmark-dev linux-perf git
PACKAGE_PKGS = $(BUILD_PKGS) build-essential dpkg-dev debhelper lintian systemd adduser
# prometheus-node-exporter is installed by the test itself, with its
# daemon kept from starting, and purged again
PACKAGE_TEST_PKGS = $(PACKAGE_PKGS) bash-completion iproute2 procps
PACKAGE_SYSTEMD_PKGS = $(PACKAGE_PKGS) systemd-container debootstrap util-linux procps

.PHONY: build run test test-sanitize fuzz bench bench-build package test-package test-package-systemd clean

build:
	$(NEED) $(BUILD_PKGS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j

run: build
	cd examples && exec ../$(BUILD)/hopserver

test:
	$(NEED) $(TEST_PKGS)
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j4

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (which need a dynamically linked server).
test-sanitize:
	$(NEED) $(TEST_PKGS)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHOPSERVER_STATIC=OFF \
		-DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build build-asan -j
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --test-dir build-asan --output-on-failure --no-tests=error -j4

fuzz:
	$(NEED) $(FUZZ_PKGS)
	tests/fuzz/run.sh $(FUZZ_SECONDS)

bench-build:
	$(NEED) $(BENCH_PKGS)
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOPSERVER_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j

bench: bench-build
	bench/run.sh

# The Debian package, checked by lintian: hopserver_VERSION_ARCH.deb here.
package:
	$(NEED) $(PACKAGE_PKGS)
	packaging/build-deb.sh

# Installs the package on this machine, runs it as its unit would, and
# purges it again (as root only).
test-package: package
	$(NEED) $(PACKAGE_TEST_PKGS)
	tests/package_test.sh

# Boots Debian 12 with its own systemd in a container (its root made once by
# debootstrap under /var/cache/hopserver-test), installs the package there
# and checks what only a booted systemd shows (as root only; it skips where
# the machine cannot boot the container).
test-package-systemd: package
	$(NEED) $(PACKAGE_SYSTEMD_PKGS)
	tests/package_systemd_test.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench
