#!/bin/sh
# The objects' interfaces have C linkage, and each unit uses only those below
# it: the hash table, the route file format, the statistics and the shared
# page at the bottom; the route files' watcher on the format; the index's reader on the
# watcher, and its writer on the format; its compile on those;
# the lookup on the index, its compile and the hash table; the server on top.
build=$1
fail=0
undef() { nm -u "$build/$1" | awk '{print $2}'; }
defined() { nm -g --defined-only "$build/$1" | awk '{print $3}'; }
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }
uses() { undef "$1" | grep -q "$2"; }

for fn in lookupNextHop indexShare indexWatchStart statsStart statsCountConnection statsCountCall consoleOpen consoleLine; do
	expect "main.o leaves $fn undefined" "undef main.o | grep -qx $fn"
done
for fn in hashtbl_create hashtbl_insert hashtbl_get hashtbl_destroy routeIndexLookup indexRefresh indexAwait \
	routeReaderNext; do
	expect "velomar.o leaves $fn undefined" "undef velomar.o | grep -qx $fn"
done
expect "indexcompile.o leaves the writer, the reader and the statistics undefined" \
	"undef indexcompile.o | grep -qx indexBuild && undef indexcompile.o | grep -qx routeIndexState && undef indexcompile.o | grep -qx statsCountCompile"
expect "indexwrite.o leaves the route file reader undefined" "undef indexwrite.o | grep -qx routeReaderNext"
expect "routeindex.o uses the watcher, neither the writer nor the compile" \
	"undef routeindex.o | grep -qx indexWatchSettled && ! undef routeindex.o | grep -v '^indexWatch' | grep -q '^index'"
expect "indexwatch.o uses no other unit" "! uses indexwatch.o '^route\|^index\|^hashtbl_\|^stats'"
expect "indexwrite.o uses neither the reader nor the compile" "! uses indexwrite.o '^routeIndex\|^indexCompile\|^indexRefresh'"
expect "routefile.o uses no other unit" "! uses routefile.o '^route\|^index\|^hashtbl_\|^getNextHop\|^lookupNextHop\|^stats'"
expect "stats.o uses no other unit" "! uses stats.o '^route\|^index\|^hashtbl_\|^getNextHop\|^lookupNextHop'"
expect "console.o uses no other unit" "! uses console.o '^route\|^index\|^hashtbl_\|^getNextHop\|^lookupNextHop'"
expect "shared.o uses no other unit" "! uses shared.o '^route\|^index\|^hashtbl_\|^getNextHop\|^lookupNextHop\|^stats\|^console'"
objects="main.o velomar.o indexwatch.o routeindex.o indexwrite.o indexcompile.o routefile.o stats.o console.o shared.o hashtbl.o"
for obj in $objects; do
	expect "$obj needs nothing of the C++ runtime" "! undef $obj | grep -q '^_Z'"
done
expect "velomar.o defines getNextHop" "defined velomar.o | grep -qx getNextHop"
expect "hashtbl.o defines exactly the six operations" \
	"[ \"\$(defined hashtbl.o | sort | tr '\n' ' ')\" = 'hashtbl_create hashtbl_destroy hashtbl_get hashtbl_insert hashtbl_remove hashtbl_resize ' ]"
# The objects, the constant database library and the C library alone make
# the program (a sanitizer build needs its runtime too, so only a plain build
# is linked here).
if ! nm -u "$build/main.o" | grep -q __asan; then
	out=$(mktemp -d)
	expect "the objects link with the C library and tinycdb alone" \
		"(cd $build && cc -o $out/hopserver $objects -lcdb) && [ -x $out/hopserver ]"
	rm -rf "$out"
fi
exit $fail
