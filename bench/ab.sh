#!/bin/sh
# ab.sh BUILD [BASE]: this build's hopserver against the build before,
# measured in the same run. BASE (by default the build before this
# version's process design: the parent of the commit that added
# src/agi/handler.cpp) is built in a temporary git worktree, then both servers
# play the same calls in interleaved rounds, the order turned round every
# round: calls/s at 1, 16 and 64 at once, and Private_Dirty per held call.
# Only the per-round ratios and differences count: the machine is shared
# and noisy. Many short rounds give their geometric mean a standard error
# of about 1%, where a few long ones leave a median that moves by 10% from
# run to run.
#   Usage: bench/ab.sh build-bench [BASE]   (run.sh calls it)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
calls=${BENCH_AB_CALLS:-3000}
rounds=${BENCH_AB_ROUNDS:-90}
held=${BENCH_HELD:-1000}
held_rounds=${BENCH_HELD_ROUNDS:-3}

base=${2:-}
if [ -z "$base" ]; then
	added=$(git -C "$top" log --format=%H --diff-filter=A -- src/agi/handler.cpp | tail -n 1)
	[ -n "$added" ] && base=$(git -C "$top" rev-parse "$added^")
fi
[ -n "$base" ] || { echo "ab.sh: no build before the process design to compare with" >&2; exit 1; }

. "$top/bench/lib.sh"
require_free_port

work=$(mktemp -d)
tree=$work/tree
cleanup() {
	stop_server
	git -C "$top" worktree remove --force "$tree" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

git -C "$top" worktree add --detach -q "$tree" "$base"
cmake -S "$tree" -B "$work/base-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$work/base.log" 2>&1 &&
	cmake --build "$work/base-build" -j --target hopserver >>"$work/base.log" 2>&1 ||
	{ cat "$work/base.log" >&2; exit 1; }
mkdir "$work/before" "$work/after"
for dir in before after; do cp "$top/examples/nrof_routes.txt" "$top/examples/COtable.txt" "$work/$dir/"; done
# Each round runs its program from a copy of its own made here: how a
# program's file sits in the page cache (as the linker wrote it, or as a
# copy) moves its handlers' page faults by one or two a call and its
# calls/s by up to a tenth, so a copy kept for the whole run would give
# the run a bias of its own, where a copy each round varies as the rounds
# do.
cp "$work/base-build/hopserver" "$work/before.built"
cp "$build/hopserver" "$work/after.built"

# start_server before|after: a fresh copy of that build's hopserver in its
# own directory
start_server() {
	program=$work/$1.hopserver
	rm -f "$program"
	cp "$work/$1.built" "$program"
	(cd "$work/$1" && exec "$program" >/dev/null) &
	server=$!
	for _ in $(seq 100); do port_in_use && return 0; sleep 0.05; done
	echo "hopserver ($1) did not start" >&2
	exit 1
}

row() { printf '%-44s %10s %10s %10s   %s\n' "$@"; }
# geomean: the geometric mean of the ratios read, and its standard error
geomean() {
	awk '{ l = log($1); s += l; q += l * l; n++ }
	     END { m = s / n; sd = n > 1 ? sqrt((q - s * s / n) / (n - 1)) : 0; printf "%.3f %.3f\n", exp(m), exp(m) * sd / sqrt(n) }'
}
# per_round A B OP: each round's A / B (OP ratio) or A - B (OP difference)
per_round() { paste "$1" "$2" | awk -v op="$3" '{ print (op == "ratio" ? $1 / $2 : $1 - $2) }'; }

# rate WHO CONC: one round's calls/s, appended to WHO.CONC
rate() {
	start_server "$1"
	report=$("$build/bench/loadclient" --calls "$calls" --concurrency "$2" --seconds 120 || true)
	stop_server
	[ "$(field errors "$report")" = 0 ] || echo "  $1 at $2: $report" >&2
	field calls_per_s "$report" >>"$work/$1.$2"
}

# held WHO: one round's Private_Dirty per held call, appended to WHO.held
held() {
	start_server "$1"
	report=$("$build/bench/loadclient" --hold "$held" --server-pid "$server" || true)
	stop_server
	[ "$(field errors "$report")" = 0 ] || echo "  $1 holding: $report" >&2
	field private_dirty_kib_per_call "$report" >>"$work/$1.held"
	field kernel_kib_per_call "$report" >>"$work/$1.kernel"
}

# turn N A B: A then B in odd rounds, B then A in even ones
turn() { if [ $(($1 % 2)) = 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi; }

echo "== this build against $(git -C "$top" log -1 --format='%h %s' "$base" | cut -c1-60)"
echo "   (medians of $rounds interleaved rounds of $calls calls, $held_rounds of $held held calls;"
echo "    calls/s: the geometric mean of the per-round ratios and its standard error, their range in brackets)"
row "" before after "after/before" "goal"
for conc in 1 16 64; do
	for r in $(seq "$rounds"); do
		for who in $(turn "$r" before after); do rate "$who" "$conc"; done
	done
	b=$(median <"$work/before.$conc"); a=$(median <"$work/after.$conc")
	set -- $(per_round "$work/after.$conc" "$work/before.$conc" ratio | geomean)
	met=$(awk -v r="$1" 'BEGIN { print (r >= 0.97 ? "met" : "MISSED") }')
	row "calls/s, $conc at once" "$b" "$a" "$1 ± $2" \
		">= 0.97 $met [$(per_round "$work/after.$conc" "$work/before.$conc" ratio | range %.3f)]"
done
for r in $(seq "$held_rounds"); do
	for who in $(turn "$r" before after); do held "$who"; done
done
for what in held kernel; do
	b=$(median <"$work/before.$what"); a=$(median <"$work/after.$what")
	diff=$(per_round "$work/after.$what" "$work/before.$what" difference | median)
	range=$(per_round "$work/after.$what" "$work/before.$what" difference | range %.1f)
	if [ $what = held ]; then
		met=$(awk -v d="$diff" 'BEGIN { print (d <= 4 ? "met" : "MISSED") }')
		row "Private_Dirty per held call (KiB)" "$b" "$a" "$(printf %+.1f "$diff")" "<= +4 KiB $met [$range]"
	else
		row "kernel's share per held call (KiB)" "$b" "$a" "$(printf %+.1f "$diff")" "[$range]"
	fi
done
