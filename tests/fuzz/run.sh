#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# over a copy of its seed corpus; fails on any crash, leak or sanitizer
# report.   Usage: tests/fuzz/run.sh [SECONDS]
set -eu
seconds=${1:-60}
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-fuzz
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"

cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF -DHOPSERVER_FUZZ=ON -DHOPSERVER_STATIC=OFF \
	-DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in scan routes hashtbl index; do
	mkdir -p "$work/$target"
	echo "== fuzz_$target for ${seconds}s"
	log=$work/$target.log
	if ! (cd "$work" && UBSAN_OPTIONS=halt_on_error=1 "$build/tests/fuzz/fuzz_$target" \
		-max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
		"$work/$target" "$top/tests/fuzz/corpus/$target" >"$log" 2>&1); then
		tail -n 60 "$log"
		echo "fuzz_$target found a fault; the input that shows it is above"
		exit 1
	fi
	grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log"
done
