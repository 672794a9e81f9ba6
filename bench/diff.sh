#!/bin/sh
# hoproutes diff of a 1,000,000-route table against a copy with 1% of its
# lines changed, beside one compile of the same table in the same run: its
# time as a ratio to the compile's (goal <= 5) and its peak memory (VmHWM) as
# a ratio to the two files' size (goal <= 2).
#   Usage: bench/diff.sh [BUILD]   (run.sh calls it; BUILD: build-bench)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/lib.sh"
build=${1:-$top/build-bench}
routes=${BENCH_DIFF_ROUTES:-1000000}
rounds=${BENCH_DIFF_ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/live"
"$build/bench/gen_routes" "$routes" "$work/live" >/dev/null
# One line in a hundred changes: half get a new next hop, half move to a
# neighbouring block (the last digit of the prefix changed to one that no
# line has), so the candidate is one that write would take.
awk -F'->' '
	NR == FNR { taken[$1] = 1; next }
	FNR % 200 == 0 { print $1 "->10.250." (FNR % 256) "." (FNR % 250 + 1); next }
	FNR % 200 == 100 && $1 != "" {
		stem = substr($1, 1, length($1) - 1)
		for (d = 0; d < 10 && (stem d) in taken; d++) ;
		if (d < 10) { taken[stem d] = 1; print stem d "->local"; next }
	}
	{ print }' "$work/live/COtable.txt" "$work/live/COtable.txt" >"$work/candidate.txt"

row() { printf '%-40s %12s %14s %8s   %s\n' "$@"; }

# the first compile waits until the clock has passed the files' last change
"$build/hoproutes" -C "$work/live" compile >/dev/null
for _ in $(seq "$rounds"); do
	"$build/bench/peak" "$build/hoproutes" -C "$work/live" compile >>"$work/compile"
	"$build/bench/peak" "$build/hoproutes" -C "$work/live" diff "$work/candidate.txt" >>"$work/diff"
done
if awk '$3 != 0 { exit 1 }' "$work/compile" && awk '$3 != 1 { exit 1 }' "$work/diff"; then :; else
	echo "a compile failed or the diff found no change" >&2
	exit 1
fi

paste "$work/diff" "$work/compile" | awk '{ print $1 / $4 }' >"$work/ratios"
diff_ms=$(awk '{ print $1 * 1000 }' "$work/diff" | median)
compile_ms=$(awk '{ print $1 * 1000 }' "$work/compile" | median)
ratio=$(median <"$work/ratios")
peak=$(awk '{ print $2 }' "$work/diff" | sort -n | tail -1)
files=$(( ($(wc -c <"$work/live/COtable.txt") + $(wc -c <"$work/candidate.txt")) / 1024 ))
mratio=$(awk -v p="$peak" -v f="$files" 'BEGIN { printf "%.2f", p / f }')
met() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "MISSED") }'; }

echo "== hoproutes diff, $routes routes against 1% of their lines changed (median of $rounds interleaved rounds)"
row figure value against ratio goal
row "diff time" "$diff_ms ms" "$compile_ms ms" "$(printf %.2f "$ratio")" \
	"<= 5 $(met "$ratio" 5) [$(range <"$work/ratios")] (against: one compile)"
row "diff peak memory (VmHWM)" "$peak KiB" "$files KiB" "$mratio" \
	"<= 2 $(met "$mratio" 2) (against: both files' size)"
