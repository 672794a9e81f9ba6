#!/bin/sh
# change.sh [BUILD [ROUTES [KIND]]]: the calls around a route change.
# hopserver answers from a table of ROUTES routes (1000000) with its index
# compiled, under steady load at 1 and at 16 at once; after a baseline the
# table is replaced and the load goes on. KIND says how:
#   rename  as another route writer replaces it: the old table plus one
#           route, written beside it and renamed into place, then the count
#           likewise; loadclient does the renames itself, so it knows the
#           instant: a call that starts after it must get the new reply;
#   write   with hoproutes write, of the old table plus one route: a call
#           that starts after write has ended must get the new reply.
# Each round is a fresh change, the two loads interleaved.
#   Usage: bench/change.sh   (BENCH_CHANGE_ROUNDS=3 for fewer)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
routes=${2:-1000000}
kind=${3:-rename}
large=$([ "$routes" -gt 1000000 ] && echo 1 || echo 0)
rounds=${BENCH_CHANGE_ROUNDS:-$([ "$large" = 1 ] && echo 3 || echo 5)}
baseline_s=3 # of load before the change
after_s=3 # and after it (after its end, for hoproutes write)
max_rounds=50 # each change dials a number of its own: two digits per change

case $kind in rename | write) ;; *) echo "change.sh: KIND is rename or write" >&2; exit 2 ;; esac
[ "$rounds" -le $max_rounds ] || rounds=$max_rounds
. "$top/bench/lib.sh"
require_free_port

work=$(mktemp -d)
dir=$work/routes
# A compile the last change started holds the directory's lock: let it end
# before its directory goes.
settle() { flock -w 30 "$dir" true 2>/dev/null || true; }
trap 'stop_server; [ -d "$dir" ] && settle; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP PIPE # so that the clean-up above runs
mkdir "$dir" "$work/one"

base=$("$build/bench/gen_routes" "$routes" "$dir" | awk '/short prefix/ { print $3 }')
"$build/hoproutes" -C "$dir" compile >/dev/null
(cd "$dir" && exec "$build/hopserver" >/dev/null 2>"$work/hopserver.log") &
server=$!
for _ in $(seq 100); do port_in_use && break; sleep 0.05; done
port_in_use || { echo "hopserver did not start" >&2; cat "$work/hopserver.log" >&2; exit 1; }

reply() { "$build/hoproutes" -C "$1" lookup "$2" | sed 's/.*): //'; }
# the server's count of the calls that the text files answered
text_lookups() { "$build/hoproutes" -C "$dir" stats --prometheus | awk '/^hopserver_lookups_total\{path="text"\}/ { print $2 }'; }

# write_change NUMBER HOP TABLE COUNT: the route writer's new files, the
# old table with the route NUMBER->HOP added and its count, flushed before
# the load so that their writing back is no part of it.
write_change() {
	cat "$dir/COtable.txt" >"$3"
	echo "$1->$2" >>"$3"
	echo $(($(cat "$dir/nrof_routes.txt") + 1)) >"$4"
	chmod 644 "$3" "$4"
	sync "$3" "$4"
}

# load CONC NUMBER OLD NEW CHANGE...: loadclient's report of the load
# around the change that the options CHANGE... make
load() {
	conc=$1 number=$2 old=$3 new=$4
	shift 4
	"$build/bench/loadclient" --concurrency "$conc" --seconds $((baseline_s + after_s)) --change-at $baseline_s \
		--number "$number" --expect "$old" --expect-after "$new" --index-dir "$dir" "$@" || true
}

# change N CONC ROUND: the Nth change under CONC calls at once. It dials
# the short-prefix number with two digits more, which no route of the plan
# reaches beyond that prefix, and adds a route for the whole number with a
# next hop of its own.
change() {
	number=$base$(printf %02d "$1")
	hop=10.255.255.$(($1 + 1))
	old=$(reply "$dir" "$number")
	echo 1 >"$work/one/nrof_routes.txt"
	echo "$number->$hop" >"$work/one/COtable.txt"
	new=$(reply "$work/one" "$number")
	[ "$old" != "$new" ] || { echo "change $1: $number is routed to $hop already" >&2; exit 1; }
	table=$(mktemp "$dir/COtable.txt.XXXXXX")
	count=$(mktemp "$dir/nrof_routes.txt.XXXXXX")
	write_change "$number" "$hop" "$table" "$count"
	text_before=$(text_lookups)
	if [ "$kind" = write ]; then
		mv "$table" "$work/candidate.txt"
		report=$(load "$2" "$number" "$old" "$new" --change-run "$build/hoproutes -C $dir write $work/candidate.txt")
	else
		report=$(load "$2" "$number" "$old" "$new" --change-from "$table" --change-to "$dir/COtable.txt" \
			--change-from "$count" --change-to "$dir/nrof_routes.txt")
	fi
	rm -f "$table" "$count" "$work/candidate.txt" # left only when a rename failed, or by write
	settle
	text_after=$(text_lookups)
	echo $((${text_after:-0} - ${text_before:-0})) >>"$work/text_lookups.$2"
	[ "$(field errors "$report")" = 0 ] || echo "  change $1 at $2: $report" >&2
	for f in baseline_calls_per_s baseline_p99_ms first_calls_per_s first_p50_ms first_p99_ms \
		worst_p99_ratio normal_s lost_calls lost_s stale noise_lost_s delay_s noise_delay_s change_s index_s; do
		field $f "$report" >>"$work/$f.$2"
	done
	printf '  round %s, %2s at once: %s calls/s p99 %s ms before; delayed %s s, lost %s s, worst p99 %sx, index after %s s, stale %s\n' \
		"$3" "$2" "$(field baseline_calls_per_s "$report")" "$(field baseline_p99_ms "$report")" \
		"$(field delay_s "$report")" "$(field lost_s "$report")" "$(field worst_p99_ratio "$report")" \
		"$(field index_s "$report")" "$(field stale "$report")"
}

# fig NAME CONC [DECIMALS]: the median of the rounds, their range in brackets
fig() {
	sort -n "$work/$1.$2" | awk -v d="${3:-2}" '{ v[NR] = $1 } END {
		printf "%.*f [%.*f-%.*f]", d, v[int((NR + 1) / 2)], d, v[1], d, v[NR] }'
}
total() { awk '{ s += $1 } END { print s + 0 }' "$work/$1.$2"; }
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "MISSED") }'; }

if [ "$kind" = write ]; then
	made="published with hoproutes write"
else
	made="renamed into place by another writer"
fi
echo "== a route change under load ($routes routes, the index compiled; ${baseline_s} s of load, the change $made, ${after_s} s more;"
echo "   calls in slices of 0.25 s; median of $rounds interleaved rounds, each a fresh change; range in brackets)"
n=0
for r in $(seq "$rounds"); do
	for conc in 1 16; do
		change $n $conc "$r"
		n=$((n + 1))
	done
done
for conc in 16 1; do
	echo "$conc at once:"
	echo "  before the change: $(fig baseline_calls_per_s $conc 0) calls/s, p99 $(fig baseline_p99_ms $conc) ms"
	echo "  first slice after: $(fig first_calls_per_s $conc 0) calls/s, p50 $(fig first_p50_ms $conc) ms, p99 $(fig first_p99_ms $conc) ms"
	echo "  worst slice's p99: $(fig worst_p99_ratio $conc 1) x the baseline's; $(fig normal_s $conc) s until back to normal"
	echo "  calls lost:        $(fig lost_calls $conc 0), $(fig lost_s $conc 3) s of the baseline (the same rule without a change: $(fig noise_lost_s $conc 3) s)"
	echo "  calls delayed:     $(fig delay_s $conc 3) s (calls over 20 ms: their time beyond a normal call's, summed, over $conc, net of"
	echo "                     the same in as long a stretch without a change: $(fig noise_delay_s $conc 3) s)"
	echo "  the change took:   $(fig change_s $conc 3) s; the index was renamed into place $(fig index_s $conc 3) s after its start"
	echo "  stale answers:     $(total stale $conc)"
	echo "  text lookups:      $(fig text_lookups $conc 0) a change (the other calls waited for its compile)"
done
stale=$(($(total stale 1) + $(total stale 16)))
if [ "$large" = 1 ]; then
	goal=$([ "$kind" = write ] && echo 0.1 || echo 0.3)
	delay=$(median <"$work/delay_s.16")
	echo "goal: calls delayed <= $goal s, 16 at once: $delay $(met "$delay" "$goal")"
else
	for conc in 1 16; do
		lost=$(median <"$work/lost_s.$conc")
		echo "goal: calls lost <= 0.1 s of the baseline, $conc at once: $lost $(met "$lost" 0.1)"
	done
	worst=$(median <"$work/worst_p99_ratio.16")
	echo "goal: worst slice's p99 <= 10x the baseline's, 16 at once: $worst $(met "$worst" 10)"
fi
echo "goal: no stale answer: $stale in $n changes $(met "$stale" 0)"
if [ -s "$work/hopserver.log" ]; then
	echo "  hopserver's messages (first lines):"
	head -5 "$work/hopserver.log" | sed 's/^/    /'
fi
