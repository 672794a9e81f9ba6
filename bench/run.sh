#!/bin/sh
# Runs the benchmarks and prints each figure beside its floor, measured in
# the same run: these machines are shared and noisy, so only ratios mean
# anything.   Usage: bench/run.sh   (or: make bench)
#
# Floors: floor_fork is the plain form of hopserver's design (a process per
# call, fixed reply, a small C server built with -O2 and linked dynamically);
# floor_epoll is any design's floor (one process, epoll, the same reply).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
calls=${BENCH_CALLS:-5000}
rounds=${BENCH_ROUNDS:-9}
held=${BENCH_HELD:-1000}

. "$top/bench/lib.sh"
require_free_port

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
mkdir "$work/small" "$work/large"
cp "$top/examples/nrof_routes.txt" "$top/examples/COtable.txt" "$work/small/"

# start_server NAME [DIR]: hopserver in DIR (the example route files by
# default), or a floor
start_server() {
	case $1 in
	hopserver) (cd "${2:-$work/small}" && exec "$build/hopserver" >/dev/null) & ;;
	*) "$build/bench/$1" & ;;
	esac
	server=$!
	for _ in $(seq 100); do port_in_use && return 0; sleep 0.05; done
	echo "$1 did not start" >&2
	exit 1
}

row() { printf '%-40s %10s %10s %10s %10s   %s\n' "$@"; }

# rate WHO CONC [DIR NUMBER EXPECT]: one round's calls/s, appended to WHO.CONC
rate() {
	start_server "$1" "${3:-}"
	report=$("$build/bench/loadclient" --calls "$calls" --concurrency "$2" --seconds 120 \
		${4:+--number "$4"} ${5:+--expect "$5"} || true)
	stop_server
	[ "$(field errors "$report")" = 0 ] || echo "  $1 at $2: $report" >&2
	field calls_per_s "$report" >>"$work/$1${3:+.$(basename "$3")}.$2"
}

ratios() { # A B: the per-round ratios of file A to file B
	paste "$1" "$2" | awk '{ print $1 / $2 }'
}

echo "== lookup"
"$build/bench/lookup_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	--benchmark_min_time=0.3 2>&1 | sed -n '/^figure/,$p'

echo
echo "== calls/s (median of $rounds interleaved rounds of $calls calls; ratios per round in brackets)"
row "" hopserver floor_fork floor_epoll "vs fork" "goal; vs epoll"
for conc in 1 16 64; do
	for _ in $(seq "$rounds"); do
		for who in floor_fork hopserver floor_epoll; do rate $who $conc; done
	done
	h=$(median <"$work/hopserver.$conc"); f=$(median <"$work/floor_fork.$conc"); e=$(median <"$work/floor_epoll.$conc")
	rf=$(ratios "$work/hopserver.$conc" "$work/floor_fork.$conc" | median)
	re=$(ratios "$work/hopserver.$conc" "$work/floor_epoll.$conc" | median)
	goal=$([ "$conc" = 1 ] && echo 0.95 || echo 1.15)
	met=$(awk -v r="$rf" -v g="$goal" 'BEGIN { print (r >= g ? "met" : "MISSED") }')
	row "calls/s, $conc at once" "$h" "$f" "$e" "$(printf %.2f "$rf")" \
		">= $goal $met [$(ratios "$work/hopserver.$conc" "$work/floor_fork.$conc" | range)]; $(printf %.2f "$re") [$(ratios "$work/hopserver.$conc" "$work/floor_epoll.$conc" | range)]"
done

echo
echo "== memory per held call ($held calls answered and open at once)"
for who in floor_fork hopserver floor_epoll; do
	start_server $who
	report=$("$build/bench/loadclient" --hold "$held" --server-pid "$server" || true)
	stop_server
	echo "$report" >"$work/$who.held"
	echo "  $who: $report"
done
for what in private_dirty_kib_per_call kernel_kib_per_call; do
	h=$(field $what "$(cat "$work/hopserver.held")"); f=$(field $what "$(cat "$work/floor_fork.held")")
	e=$(field $what "$(cat "$work/floor_epoll.held")")
	goal=$([ $what = private_dirty_kib_per_call ] && echo 1.0 || echo 1.1)
	row "$what" "$h" "$f" "$e" "$(awk -v h="$h" -v f="$f" 'BEGIN { printf "%.2f", h / f }')" \
		"<= $goal $(awk -v h="$h" -v f="$f" -v g="$goal" 'BEGIN { print (h <= g * f ? "met" : "MISSED") }')"
done

echo
echo "== calls/s with 1,000 and 1,000,000 routes (the index compiled; median of $rounds interleaved rounds)"
for size in 1000 1000000; do
	mkdir -p "$work/r$size"
	number=$("$build/bench/gen_routes" "$size" "$work/r$size" | awk '/long prefix/ { print $3 }')
	"$build/hoproutes" -C "$work/r$size" compile >/dev/null
	expect=$("$build/hoproutes" -C "$work/r$size" lookup "$number" | sed 's/.*): //')
	echo "$number $expect" >"$work/r$size.call"
done
row "" "1,000" "1,000,000" "" ratio goal
for conc in 1 16; do
	for _ in $(seq "$rounds"); do
		for size in 1000 1000000; do
			read -r number expect <"$work/r$size.call"
			rate hopserver $conc "$work/r$size" "$number" "$expect"
		done
	done
	s=$(median <"$work/hopserver.r1000.$conc"); l=$(median <"$work/hopserver.r1000000.$conc")
	r=$(ratios "$work/hopserver.r1000000.$conc" "$work/hopserver.r1000.$conc" | median)
	row "calls/s, $conc at once" "$s" "$l" "" "$(printf %.2f "$r")" \
		">= 0.8 $(awk -v r="$r" 'BEGIN { print (r >= 0.8 ? "met" : "MISSED") }') [$(ratios "$work/hopserver.r1000000.$conc" "$work/hopserver.r1000.$conc" | range)]"
done

echo
echo "== restarts and crashes under load"
"$top/bench/restart.sh" "$build"

echo
"$top/bench/change.sh" "$build"

echo
"$top/bench/diff.sh" "$build"

echo
"$top/bench/ab.sh" "$build"

echo
"$top/bench/profile.sh" "$build" "$work/small"
