#!/bin/sh
# restart.sh [BUILD]: what restarts and crashes cost the calls around them,
# at 16 calls at once on the example routes: 10 restarts (SIGTERM, then a
# new server at once) and 3 crashes (SIGKILL, then a new server a second
# later), with the listening socket held as a socket unit holds it and with
# a socket of the server's own. Every call is counted by how it fared;
# calls/s is the load's own rate across the restarts, the floor to read
# the counts against. Then the bound of a stop under load: 10 stops of a
# server with a socket of its own at 64 calls at once, each caller calling
# again as soon as its call is over, the time from SIGTERM until the
# listener has ended, against the goal of 1 s.   Usage: bench/restart.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}

. "$top/bench/lib.sh"
require_free_port

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top/examples/nrof_routes.txt" "$top/examples/COtable.txt" "$work/"

# A listener's processes may hold the port a moment after it ends.
free_port() { for _ in $(seq 250); do port_in_use || return 0; sleep 0.02; done; }

printf '%-34s %9s %9s %9s %9s %9s %9s\n' "" calls/s answered refused reset wrong "timed out"
for socket in passed own; do
	for what in "10 0" "0 3"; do
		set -- $what
		free_port
		report=$("$build/bench/restarts" --server "$build/hopserver" --dir "$work" --socket $socket \
			--restarts "$1" --crashes "$2" --concurrency 16)
		label=$([ "$1" != 0 ] && echo "10 restarts" || echo "3 crashes")
		label="$label, $([ $socket = passed ] && echo "socket unit's socket" || echo "own socket")"
		printf '%-34s %9s %9s %9s %9s %9s %9s\n' "$label" "$(field calls_per_s "$report")" \
			"$(field answered "$report")" "$(field refused "$report")" "$(field reset "$report")" \
			"$(field wrong "$report")" "$(field timed_out "$report")"
	done
done

free_port
report=$("$build/bench/restarts" --server "$build/hopserver" --dir "$work" --socket own \
	--restarts 0 --crashes 0 --stops 10 --concurrency 64)
printf '%-34s %9s %9s %9s %9s %9s %9s\n' "10 stops, own socket, 64 at once" "$(field calls_per_s "$report")" \
	"$(field answered "$report")" "$(field refused "$report")" "$(field reset "$report")" \
	"$(field wrong "$report")" "$(field timed_out "$report")"
max=$(field stop_ms_max "$report")
printf '%-34s median %s ms, longest %s ms: <= 1000 ms %s\n' "  SIGTERM to the listener's end" \
	"$(field stop_ms_median "$report")" "$max" "$(awk -v m="$max" 'BEGIN { print (m <= 1000 ? "met" : "MISSED") }')"
