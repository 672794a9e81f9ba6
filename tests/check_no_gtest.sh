#!/bin/sh
# The server and hoproutes configure and build on a machine without
# GoogleTest: configured as if it were absent, in a build tree of its own.
src=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake -S "$src" -B "$out" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$out/log" 2>&1 &&
	cmake --build "$out" -j4 --target hopserver hoproutes >>"$out/log" 2>&1 &&
	[ -x "$out/hopserver" ] && [ -x "$out/hoproutes" ] && grep -q "GoogleTest not found" "$out/log" ||
	{ cat "$out/log"; echo "FAIL: no build without GoogleTest"; exit 1; }
echo "ok: hopserver and hoproutes build without GoogleTest"
