# Set-up commands over CMake; see README.md.
BUILD ?= build

.PHONY: build run test clean

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j

run: build
	cd examples && exec ../$(BUILD)/hopserver

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j4

clean:
	rm -rf $(BUILD)

.PHONY: bench
bench:
	bench/run.sh
