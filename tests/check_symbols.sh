#!/bin/sh
# The objects' interfaces have C linkage: main.o leaves the lookup and the
# statistics to the link, velomar.o the hash table, the route index and the
# route file format, routeindex.o the route file format and the statistics,
# and hashtbl.o defines exactly the table's six operations.
build=$1
fail=0
undef() { nm -u "$build/$1" | awk '{print $2}'; }
defined() { nm -g --defined-only "$build/$1" | awk '{print $3}'; }
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }

expect "main.o leaves lookupNextHop undefined" "undef main.o | grep -qx lookupNextHop"
for fn in statsStart statsCountConnection statsCountCall; do
	expect "main.o leaves $fn undefined" "undef main.o | grep -qx $fn"
done
expect "routeindex.o leaves statsCountCompile undefined" "undef routeindex.o | grep -qx statsCountCompile"
for op in hashtbl_create hashtbl_insert hashtbl_get hashtbl_destroy; do
	expect "velomar.o leaves $op undefined" "undef velomar.o | grep -qx $op"
done
expect "velomar.o leaves the route index undefined" "undef velomar.o | grep -qx routeIndexLookup"
expect "velomar.o leaves the route file reader undefined" "undef velomar.o | grep -qx routeReaderNext"
expect "routeindex.o leaves the route file reader undefined" "undef routeindex.o | grep -qx routeReaderNext"
expect "routefile.o uses no other unit" "! undef routefile.o | grep -q '^route\|^hashtbl_\|^getNextHop\|^lookupNextHop\|^stats'"
expect "stats.o uses no other unit" "! undef stats.o | grep -q '^route\|^hashtbl_\|^getNextHop\|^lookupNextHop'"
for obj in main.o velomar.o routeindex.o routefile.o stats.o hashtbl.o; do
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
		"cc -o $out/hopserver $build/main.o $build/velomar.o $build/routeindex.o $build/routefile.o $build/stats.o $build/hashtbl.o -lcdb && [ -x $out/hopserver ]"
	rm -rf "$out"
fi
exit $fail
