#!/bin/sh
# Builds and runs the benchmarks, and prints each figure beside its floor,
# measured in the same run: these machines are shared and noisy, so only
# ratios mean anything.   Usage: bench/run.sh   (or: make bench)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
calls=${BENCH_CALLS:-3000}
rounds=${BENCH_ROUNDS:-5}

make -C "$top" bench-build >/dev/null

port_in_use() { grep -q '^ *[0-9]*: 0100007F:11DD 00000000:0000 0A' /proc/net/tcp; }
if port_in_use; then
	echo "127.0.0.1:4573 is taken by another program; stop it first" >&2
	exit 1
fi

work=$(mktemp -d)
server=
stop_server() {
	if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
	server=
}
trap 'stop_server; rm -rf "$work"' EXIT
cp "$top/examples/nrof_routes.txt" "$top/examples/COtable.txt" "$work/"

# start_server NAME: hopserver on the example route files, or the floor
start_server() {
	case $1 in
	hopserver) (cd "$work" && exec "$build/hopserver" >/dev/null) & ;;
	floor) "$build/bench/floor_responder" & ;;
	esac
	server=$!
	for _ in $(seq 100); do port_in_use && return 0; sleep 0.05; done
	echo "$1 did not start" >&2
	exit 1
}

# field NAME LINE: the value after NAME in a loadclient report
field() { echo "$2" | awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

echo "== lookup"
"$build/bench/lookup_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	--benchmark_min_time=0.3 2>&1 | sed -n '/^figure/,$p'

echo
echo "== server (example route files; median of $rounds interleaved rounds of $calls calls)"
printf '%-34s %12s %12s %-4s %7s   %-8s\n' figure value floor "" ratio goal
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for conc in 1 64; do
	: >"$work/floor.rates"
	: >"$work/hopserver.rates"
	for _ in $(seq "$rounds"); do
		for who in floor hopserver; do
			start_server $who
			report=$("$build/bench/loadclient" --calls "$calls" --concurrency "$conc" --seconds 120 || true)
			stop_server
			field calls_per_s "$report" >>"$work/$who.rates"
			echo "  $who: $report" >>"$work/reports"
		done
	done
	h=$(median <"$work/hopserver.rates"); f=$(median <"$work/floor.rates")
	awk -v h="$h" -v f="$f" -v c="$conc" 'BEGIN { r = h / f;
		printf "%-34s %12.1f %12.1f %-4s %7.2f   %-8s %s\n", "calls/s at " c " concurrent", h, f, "", r, ">= 0.8", (r >= 0.8 ? "met" : "MISSED") }'
done
cat "$work/reports"

echo
echo "== memory per connection (1000 calls answered and open at once)"
for who in floor hopserver; do
	start_server $who
	report=$("$build/bench/loadclient" --hold 1000 --server-pid "$server" || true)
	stop_server
	eval "${who}_report=\$report"
done
h=$(field private_dirty_kib_avg "$hopserver_report"); f=$(field private_dirty_kib_avg "$floor_report")
awk -v h="$h" -v f="$f" 'BEGIN { printf "%-34s %12.1f %12.1f %-4s %7.2f   %-8s %s\n", "Private_Dirty per handler", h, f, "KiB", h / f, "<= 256", (h <= 256 ? "met" : "MISSED") }'
echo "  hopserver: $hopserver_report"
echo "  floor:     $floor_report"
