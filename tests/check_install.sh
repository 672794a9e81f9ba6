#!/bin/sh
# cmake --install puts every deliverable under the usual prefixes.
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
fail=0
for f in sbin/hopserver bin/hoproutes lib/hopserver/main.o lib/hopserver/velomar.o lib/hopserver/hashtbl.o \
	lib/hopserver/route.o lib/hopserver/index.o lib/hopserver/stats.o lib/hopserver/util.o \
	include/hopserver/velomar.h include/hopserver/agi/scan.h include/hopserver/route/routefile.h \
	include/hopserver/index/format.h include/hopserver/stats/stats.h \
	include/hopserver/Hash_table/hashtbl.h share/man/man8/hopserver.8 share/man/man8/hoproutes.8 \
	share/bash-completion/completions/hoproutes share/doc/hopserver/README.md share/doc/hopserver/examples/COtable.txt \
	share/doc/hopserver/examples/nrof_routes.txt share/doc/hopserver/examples/pbx/extensions.conf \
	lib/systemd/system/hopserver.service lib/systemd/system/hopserver.socket \
	lib/systemd/system/hopserver-metrics.service \
	lib/systemd/system/hopserver-metrics.timer; do
	if [ -e "$prefix/$f" ]; then echo "ok: $f"; else echo "FAIL: $f not installed"; fail=1; fi
done
# the examples and nothing else: no index or statistics that a run there left
examples=$(cd "$prefix/share/doc/hopserver/examples" && find . -type f | sort | tr '\n' ' ')
if [ "$examples" = "./COtable.txt ./nrof_routes.txt ./pbx/extensions.conf " ]; then
	echo "ok: only the examples themselves"
else
	echo "FAIL: examples installed: $examples"; fail=1
fi
exit $fail
