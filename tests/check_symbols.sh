#!/bin/sh
# The delivered objects: the server (main.o) leaves the lookup to the link,
# the lookup (velomar.o) defines getNextHop and leaves the hash table's
# operations to the link, the hash table (hashtbl.o) defines its six
# operations, every interface has C linkage, and the objects with the C
# library and tinycdb alone make the program.
build=$1
fail=0
undef() { nm -u "$build/$1" | awk '{print $2}'; }
defined() { nm -g --defined-only "$build/$1" | awk '{print $3}'; }
expect() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }

expect "main.o leaves the lookup undefined" "undef main.o | grep -qx lookupNextHop && ! defined main.o | grep -qx lookupNextHop"
expect "velomar.o defines getNextHop" "defined velomar.o | grep -qx getNextHop"
for fn in hashtbl_create hashtbl_insert hashtbl_get hashtbl_destroy; do
	expect "velomar.o leaves $fn undefined" "undef velomar.o | grep -qx $fn"
done
expect "hashtbl.o defines exactly the six operations" \
	"[ \"\$(defined hashtbl.o | sort | tr '\n' ' ')\" = 'hashtbl_create hashtbl_destroy hashtbl_get hashtbl_insert hashtbl_remove hashtbl_resize ' ]"
objects="main.o velomar.o hashtbl.o route.o index.o stats.o util.o"
for obj in $objects; do
	expect "$obj needs nothing of the C++ runtime" "! undef $obj | grep -q '^_Z'"
done
# (a sanitizer build needs its runtime too, so only a plain build is linked)
if ! nm -u "$build/main.o" | grep -q __asan; then
	out=$(mktemp -d)
	expect "the objects link with the C library and tinycdb alone" \
		"(cd $build && cc -o $out/hopserver $objects -lcdb -lpthread) && [ -x $out/hopserver ]"
	rm -rf "$out"
fi
exit $fail
