# Set-up commands over CMake; see README.md.
BUILD ?= build
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
FUZZ_SECONDS ?= 60

.PHONY: build run test test-sanitize fuzz bench bench-build clean

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j

run: build
	cd examples && exec ../$(BUILD)/hopserver

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j4

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHOPSERVER_STATIC=OFF \
		-DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build build-asan -j
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --test-dir build-asan --output-on-failure -j4

fuzz:
	tests/fuzz/run.sh $(FUZZ_SECONDS)

bench-build:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOPSERVER_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j

bench:
	bench/run.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench
