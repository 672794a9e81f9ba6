#!/bin/sh
# profile.sh BUILD DIR: where a call's time goes, from a profile: hopserver
# runs in DIR under perf (cpu-clock samples with call chains, following
# every handler), plays 5,000 calls four at a time, and each sample is put
# in the first class its call chain shows. Call chains are unwound by frame
# pointers, so user code is known by its leaf function and the system calls
# it makes.   Needs perf (linux-perf).
set -eu
. "$(dirname "$0")/lib.sh"
build=$(cd "$1" && pwd)
dir=$2
calls=5000
freq=20000
if ! command -v perf >/dev/null || ! perf stat -e cpu-clock true >/dev/null 2>&1; then
	echo "== where a call's time goes: perf is not available here"
	exit 0
fi
data=$(mktemp)
trap 'rm -f "$data"' EXIT
(cd "$dir" && exec perf record -q -F $freq -g -e cpu-clock -o "$data" "$build/hopserver" >/dev/null 2>&1) &
perf=$!
for _ in $(seq 100); do port_in_use && break; sleep 0.05; done
"$build/bench/loadclient" --calls $calls --concurrency 4 >/dev/null || true
kill -INT "$perf"
wait "$perf" 2>/dev/null || true

echo "== where a call's time goes (perf, $calls calls four at a time; cpu-clock at $freq Hz)"
perf script -i "$data" -F comm,tid,ip,sym 2>/dev/null | awk -v calls=$calls -v freq=$freq '
	BEGIN { RS = ""; FS = "\n" }
	{
		s = $0; c = "other"
		if (s ~ /perf_event_init_task|inherit_event|perf_event_exit_task|perf_event_alloc/) c = "the profiler itself (not in a real call)"
		else if (s ~ /exc_page_fault/) c = "page faults (copy-on-write, first touch)"
		else if (s ~ /do_exit|exit_mmap|mmput|sys_exit_group/) c = "process exit"
		else if (s ~ /copy_process|dup_mm|kernel_clone|__libc_fork|_Fork/) c = "fork"
		else if (s ~ /ret_from_fork|schedule_tail/) c = "a new process first runs"
		else if (s ~ /getNextHop|lookupNextHop|routeIndex|textLookup|pread|fstatat|newfstat|statx|__libc_open|openat|path_init|link_path_walk|filename_lookup|do_dentry_open|getattr|cp_new_stat|cdb_/) c = "route lookup (index or files)"
		else if (s ~ /tcp_sendmsg|sendAll|__libc_send/) c = "reply"
		else if (s ~ /writev|pipe_write|consoleLine|printSent|printConnection/) c = "console lines"
		else if (s ~ /tcp_recvmsg|__libc_recv|agi_scan|scanExtensionLine|endLine|strcmp|strnlen|strcspn|memchr/) c = "receive and scan"
		else if (s ~ /sigaction/) c = "handler set-up (signals)"
		else if (s ~ /accept/) c = "accept"
		else if (s ~ /__libc_close|sys_close|tcp_close/) c = "close"
		n[c]++; total++
	}
	END {
		printf "%-44s %8s %12s\n", "class", "share", "us per call"
		for (c in n) printf "%-44s %7.1f%% %12.1f\n", c, 100 * n[c] / total, n[c] / freq * 1e6 / calls | "sort -k1,1"
	}'
