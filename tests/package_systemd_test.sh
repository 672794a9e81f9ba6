#!/bin/bash
# The package under a booted systemd: boots Debian 12 in a container
# (systemd-nspawn, its root made once by debootstrap and kept for later
# runs), installs the package there as on an operator's machine, and checks
# what only a running systemd and journald show: quiet maintainer scripts,
# the journal's rate limit, the start limit of a server that cannot start,
# restarts, stops, kills and a reinstall under calls, a missing route file,
# the metrics service in another package's directory, and the upgrades from
# 1.1.0. The container has a network of its own (loopback only); every call
# goes to 127.0.0.1 there. Runs as root only, and says why it skipped where
# the machine cannot boot such a container.
#   Usage: make test-package-systemd
#          tests/package_systemd_test.sh prepare   (only make the container's root)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "SKIPPED: $*"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "the booted-systemd test installs a package in a container and must run as root"
for tool in systemd-nspawn debootstrap nsenter; do
	command -v $tool >/dev/null || { echo "FAIL: $tool is missing; make test-package-systemd installs it"; exit 1; }
done

# The container's root: Debian 12 with systemd and what the tests use, kept
# between runs under a directory of this test's own. It is never written:
# each boot runs on a copy-on-write layer in memory (--volatile=overlay).
suite=bookworm
cache=${HOPSERVER_CONTAINER_CACHE:-/var/cache/hopserver-test}
root=$cache/$suite
include=systemd,systemd-sysv,dbus,adduser,procps,prometheus-node-exporter
stamp="$suite $include"
prepare_root() {
	[ "$(cat "$root/.hopserver-test-root" 2>/dev/null)" = "$stamp" ] && return 0
	# Debian's mirror as apt's sources name it
	local mirror
	mirror() { apt-cache policy 2>/dev/null | awk -v s="$suite/main" '$3 == s && $2 ~ /^https?:/ { print $2; exit }'; }
	mirror=$(mirror)
	[ -n "$mirror" ] || { apt-get update -q >/dev/null 2>&1; mirror=$(mirror); }
	[ -n "$mirror" ] || { echo "no Debian 12 mirror among apt's sources"; return 1; }
	rm -rf "$root" "$root.new"
	mkdir -p "$cache"
	echo "making the container's root from $mirror (once)"
	if ! timeout 900 debootstrap --variant=minbase --include=$include $suite "$root.new" "$mirror" \
		>"$cache/debootstrap.log" 2>&1; then
		tail -n 5 "$cache/debootstrap.log"
		rm -rf "$root.new"
		return 1
	fi
	rm -f "$root.new"/var/cache/apt/archives/*.deb
	echo "$stamp" >"$root.new/.hopserver-test-root"
	mv "$root.new" "$root"
}
prepare_root || skip "the container's root could not be made with debootstrap"
[ "${1:-}" = prepare ] && exit 0

deb=$(ls "$top"/hopserver_*.deb 2>/dev/null | tail -n 1)
[ -n "$deb" ] || { echo "FAIL: no package; run make package"; exit 1; }

passed=0 failed=0
expect() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAIL: $1"; fi
}

tmp=$(mktemp -d)
machine=hopserver-test-$$
nspawn= leader=
cleanup() {
	[ -z "$caller" ] || kill "$caller" 2>/dev/null
	if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
		kill -TERM "$nspawn" # an orderly halt of the container
		for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
		if kill -0 "$nspawn" 2>/dev/null; then
			[ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null # ends every process of the container
			kill -KILL "$nspawn" 2>/dev/null
		fi
		wait "$nspawn" 2>/dev/null
	fi
	rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
	rm -rf "$tmp"
}
caller=
trap cleanup EXIT

# The package, and one that stands for 1.1.0: the same programs, but its
# service binds 127.0.0.1:4573 itself (no socket unit) and starts only with
# route files, and its maintainer scripts do what debhelper's did for it.
mkdir "$tmp/debs" "$tmp/old"
cp "$deb" "$tmp/debs/hopserver.deb"
dpkg-deb -R "$deb" "$tmp/old"
sed -i 's/^Version: .*/Version: 1.1.0/' "$tmp/old/DEBIAN/control"
rm -f "$tmp/old/lib/systemd/system/hopserver.socket" "$tmp/old/DEBIAN/md5sums"
sed -i -e '/^BindsTo=hopserver.socket/d' -e '/^Requires=hopserver.socket/d' -e 's/ hopserver\.socket//' \
	-e 's|^\[Unit\]$|[Unit]\nConditionPathExists=/var/lib/hopserver/nrof_routes.txt\nConditionPathExists=/var/lib/hopserver/COtable.txt|' \
	"$tmp/old/lib/systemd/system/hopserver.service"
cat >"$tmp/old/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
	adduser --system --group --home /var/lib/hopserver --no-create-home --quiet hopserver
	[ -d /var/lib/hopserver ] || install -d -o root -g hopserver -m 1775 /var/lib/hopserver
	for unit in hopserver.service hopserver-metrics.timer; do
		if deb-systemd-helper --quiet was-enabled $unit; then
			deb-systemd-helper enable $unit >/dev/null || true
		else
			deb-systemd-helper update-state $unit >/dev/null || true
		fi
	done
	if [ -d /run/systemd/system ]; then
		systemctl --system daemon-reload >/dev/null || true
		deb-systemd-invoke start hopserver.service hopserver-metrics.timer >/dev/null 2>&1 || true
	fi
fi
EOF
cat >"$tmp/old/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
	deb-systemd-invoke stop hopserver.service hopserver-metrics.timer >/dev/null || true
fi
EOF
cat >"$tmp/old/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = purge ]; then
	deb-systemd-helper purge hopserver.service hopserver-metrics.timer >/dev/null || true
	rm -rf /var/lib/hopserver
fi
EOF
rm -f "$tmp/old/DEBIAN/preinst"
chmod 0755 "$tmp/old/DEBIAN/postinst" "$tmp/old/DEBIAN/prerm" "$tmp/old/DEBIAN/postrm"
dpkg-deb -b "$tmp/old" "$tmp/debs/hopserver-1.1.0.deb" >/dev/null || { echo "FAIL: cannot build the 1.1.0 stand-in"; exit 1; }

# The project's load client, run from here in the container's network
c++ -O2 -std=c++20 -pthread -o "$tmp/loadclient" "$top/bench/loadclient.cpp" ||
	{ echo "FAIL: cannot build the load client"; exit 1; }

# Boot. A machine that cannot boot such a container (no cgroups to give it,
# a sandbox that forbids namespaces) skips, saying why.
systemd-nspawn --quiet -D "$root" --volatile=overlay --boot --private-network --register=no --keep-unit \
	--machine="$machine" --bind-ro="$tmp/debs:/srv/hopserver" --console=pipe </dev/null >"$tmp/boot.log" 2>&1 &
nspawn=$!
for _ in $(seq 100); do
	leader=$(pgrep -P "$nspawn" | head -n 1)
	[ -n "$leader" ] && break
	kill -0 "$nspawn" 2>/dev/null || break
	sleep 0.1
done
# inside COMMAND...: runs COMMAND in the container, as root, for at most 120 s
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb timeout 120 "$@"; }
# in_net COMMAND...: runs a command of this machine in the container's network
in_net() { nsenter -t "$leader" -n "$@"; }
state=
[ -n "$leader" ] && state=$(nsenter -t "$leader" -a timeout 60 systemctl is-system-running --wait 2>/dev/null)
case $state in
running | degraded) ;;
*) skip "this machine cannot boot a container with systemd-nspawn (state '${state:-none}'): $(tail -n 3 "$tmp/boot.log" | tr '\n' ' ')" ;;
esac
echo "booted Debian 12 in a container: $(inside systemctl --version | head -n 1)"

work=/var/lib/hopserver
sent_lines() { inside journalctl -u hopserver.service -o cat --no-pager | grep -c '^Sent:$'; }
# new_output LOG: the lines of a dpkg run beyond dpkg's own and debhelper's
# "Created symlink"
new_output() {
	grep -vE '^(Selecting previously unselected package|\(Reading database \.\.\.|Preparing to unpack|Unpacking|Setting up|Removing|Purging configuration files for|Processing triggers for|Created symlink) ' "$1"
}
dpkg_in() { inside dpkg "$@" >"$tmp/dpkg.out" 2>&1; }
listening() { inside grep -q '^ *[0-9]*: 0100007F:11DD 00000000:0000 0A' /proc/net/tcp; }
call() { inside hoproutes call "$1" --timeout "${2:-5}" 2>/dev/null; }
# refused: a call finds nothing listening (hoproutes call's status 2)
refused() { call 201 1 >/dev/null; [ $? -eq 2 ]; }
# since: a cursor for the journal from now on
since() { inside journalctl -n 1 --show-cursor --no-pager -q | sed -n 's/^-- cursor: //p'; }
journal_since() { inside journalctl --after-cursor="$1" -o cat --no-pager "${@:2}"; }
# load SECONDS CALLERS: the load client's report, in $tmp/load
load() { in_net "$tmp/loadclient" --calls 10000000 --concurrency "$2" --seconds "$1" >"$tmp/load" 2>&1; }
load_value() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' "$tmp/load"; }
# each phase of starts under load begins with systemd's count of starts
# cleared, as it is 30 s later
fresh_start_count() { inside systemctl reset-failed hopserver.service; }

# ---- Installing: quiet, nothing listens, and no server without route files
dpkg_in -i /srv/hopserver/hopserver.deb
expect "the package installs" "inside dpkg-query -W -f '\${Status}' hopserver | grep -q 'ok installed'"
expect "installing prints nothing beyond dpkg's lines and debhelper's symlinks$(new_output "$tmp/dpkg.out" | sed 's/^/\n  /')" \
	"[ -z \"\$(new_output $tmp/dpkg.out)\" ]"
expect "the socket and the service are enabled, the timer runs" \
	"[ \"\$(inside systemctl is-enabled hopserver.socket hopserver.service | tr '\n' ' ')\" = 'enabled enabled ' ] &&
	inside systemctl -q is-active hopserver-metrics.timer"
expect "installing starts no server and no socket without route files" \
	"! listening && ! inside systemctl -q is-active hopserver.socket hopserver.service"
# a boot starts what multi-user.target wants, sockets.target among it
boot_units() { inside systemctl start multi-user.target; }
expect "nor does a boot, which leaves nothing failed" \
	"boot_units && ! listening && ! inside systemctl -q is-active hopserver.socket hopserver.service &&
	! inside systemctl -q is-failed hopserver.socket hopserver.service"
cursor=$(since)
expect "starting the service without route files fails" "! inside systemctl start hopserver 2>/dev/null"
expect "and the journal says which file is missing" \
	"journal_since \"\$cursor\" | grep -q 'hopserver.socket .* unmet condition check (ConditionPathExists=$work/COtable.txt)'"
expect "and a call is refused at once" "refused"
expect "the units verify" "inside systemd-analyze verify --man=no /lib/systemd/system/hopserver.service \
	/lib/systemd/system/hopserver.socket /lib/systemd/system/hopserver-metrics.service /lib/systemd/system/hopserver-metrics.timer"

inside hoproutes -C $work write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null 2>&1
expect "once the route files are written, a boot starts the socket and the server" \
	"boot_units && [ \"\$(inside systemctl is-active hopserver.socket hopserver.service | tr '\n' ' ')\" = 'active active ' ]"
inside systemctl stop hopserver.socket
expect "and so does starting the service, with its socket" \
	"inside systemctl start hopserver && inside systemctl -q is-active hopserver.socket"
expect "which routes a call" "[ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"

# The exposure that systemd-analyze gives the running services is what the
# README says
exposure() { inside systemd-analyze security --no-pager "$1" | sed -n 's/.*exposure level for .*: \([0-9.]*\) .*/\1/p'; }
said=$(tr '\n' ' ' <"$top/README.md" | sed -n 's/.*`systemd-analyze security` exposure is \([0-9.]*\), the server.s \([0-9.]*\)[.].*/\1 \2/p')
measured="$(exposure hopserver-metrics.service) $(exposure hopserver.service)"
expect "the exposure of the metrics service and of the server is the README's ($measured; README: ${said:-none})" \
	"[ \"$measured\" = \"$said\" ]"

# ---- The journal keeps every console line. journald's default limit is set
# to 1,000 lines in 30 s here, so that a few seconds of calls pass it on any
# machine; the unit's own limit applies instead.
inside mkdir -p /etc/systemd/journald.conf.d /etc/systemd/system/hopserver.service.d
printf '[Journal]\nRateLimitIntervalSec=30s\nRateLimitBurst=1000\n' | inside tee /etc/systemd/journald.conf.d/low.conf >/dev/null
# anew: the service in a control group of its own (once every process of
# the last one has ended) and journald with no memory of it
anew() {
	inside systemctl stop hopserver.socket
	for _ in $(seq 100); do inside pgrep -u hopserver >/dev/null || break; sleep 0.1; done
	inside systemctl daemon-reload
	inside systemctl restart systemd-journald
	inside systemctl start hopserver
}
anew
# journal_check LABEL: load at 4 callers for 3 s; the "Sent:" lines kept and
# the console lines that hopserver counted as dropped, in $kept and $dropped
journal_check() {
	local before dropped_before
	before=$(sent_lines)
	dropped_before=$(inside hoproutes -C $work stats --prometheus | sed -n 's/^hopserver_console_lines_dropped_total //p')
	cursor=$(since)
	load 3 4
	calls=$(load_value correct)
	local last=-1
	for _ in $(seq 20); do # until journald has taken in what it keeps
		sleep 0.5
		kept=$(($(sent_lines) - before))
		[ "$kept" -ge "$calls" ] || [ "$kept" -eq "$last" ] && break
		last=$kept
	done
	dropped=$(($(inside hoproutes -C $work stats --prometheus | sed -n 's/^hopserver_console_lines_dropped_total //p') - dropped_before))
}
journal_check
expect "the journal keeps every reply's lines: $kept of $calls, $dropped console lines counted as dropped by hopserver" \
	"[ $calls -gt 1000 ] && [ \$((kept + dropped)) -ge $calls ] && [ $kept -gt 1000 ]"
expect "and journald suppresses none of them" "! journal_since \"\$cursor\" | grep -q 'Suppressed .* hopserver.service'"
# the unit's earlier setting, LogRateLimitIntervalSec=0 and no burst, which
# systemd 252 takes for no setting: the same calls lose lines
printf '[Service]\nLogRateLimitIntervalSec=0\nLogRateLimitBurst=0\n' | inside tee /etc/systemd/system/hopserver.service.d/zero.conf >/dev/null
anew
journal_check
expect "while an interval of 0 would lose them: $kept of $calls kept" "[ $kept -lt $calls ]"
inside rm -f /etc/systemd/system/hopserver.service.d/zero.conf /etc/systemd/journald.conf.d/low.conf
anew

# ---- Restarts, stops, kills and a reinstall under calls at 16 at once.
# systemd's lines about the service in the meantime: those of a start and a
# stop, and for the handlers still serving a call, which KillMode=process
# leaves serving, the lines the README calls expected and harmless.
harmless='(Stopping|Stopped|Started) hopserver\.service - |hopserver\.service: Deactivated successfully\.|hopserver\.service: Unit process [0-9]+ \(hopserver\) remains running after unit stopped\.|hopserver\.service: Found left-over process [0-9]+ \(hopserver\) in control group while starting unit\. Ignoring\.|This usually indicates unclean termination of a previous run, or service implementation deficiencies\.'
# under_load WHAT COMMAND: COMMAND while 16 callers call; checks that none
# was lost and that systemd said nothing else of the service meanwhile
under_load() {
	local pid
	fresh_start_count
	cursor=$(since)
	load 6 16 &
	pid=$!
	sleep 0.5
	eval "$2"
	wait $pid
	expect "$1 under calls at 16 at once: $(load_value correct) answered, $(load_value errors) lost" \
		"[ \"\$(load_value correct)\" -gt 0 ] && [ \"\$(load_value errors)\" = 0 ]"
	journal_since "$cursor" _PID=1 -u hopserver.service >"$tmp/said"
	expect "and systemd's lines about the service are the expected ones ($(grep -cE 'left-over|remains running' "$tmp/said") about handlers still serving)$(grep -vE "^($harmless)" "$tmp/said" | sort -u | head -n 5 | sed 's/^/\n  /')" \
		"! grep -qvE '^($harmless)' $tmp/said"
}
restarts() { for _ in $(seq 10); do inside systemctl restart hopserver || echo "restart failed"; sleep 0.2; done; }
# (systemctl warns that the socket can still start the server: as intended)
stops() { for _ in $(seq 5); do inside systemctl stop hopserver.service 2>/dev/null; sleep 0.6; done; }
under_load "10 restarts" restarts
under_load "5 stops (the next call starts the server)" stops
under_load "a reinstall" "dpkg_in -i /srv/hopserver/hopserver.deb"
expect "which prints nothing beyond dpkg's lines$(new_output "$tmp/dpkg.out" | sed 's/^/\n  /')" "[ -z \"\$(new_output $tmp/dpkg.out)\" ]"
# A kill of the listener alone (as the OOM killer kills it) loses at most
# the call in its hand; a plain systemctl kill ends every process of the
# service, the handlers and the calls they serve with them.
fresh_start_count
load 4 16 &
load_pid=$!
sleep 0.5
for _ in 1 2 3; do inside systemctl kill --kill-who=main --signal=KILL hopserver; sleep 0.8; done
wait $load_pid
unanswered=$(($(load_value calls) - $(load_value correct)))
expect "3 kills of the listener under calls at 16 at once: $(load_value correct) answered, $unanswered not (at most the call in its hand each time), $(load_value errors) errors in all (2 for each such call: no reply, no close)" \
	"[ \"\$(load_value correct)\" -gt 0 ] && [ $unanswered -le 3 ] && [ \"\$(load_value errors)\" -le 6 ]"
# held CALLER: a call that stays connected, in a process of its own in the
# container's network; each line "EXTENSION" that it reads is sent as a
# further extension of that call, and it prints the reply ("none" when the
# connection has ended)
held_script='exec 3<>/dev/tcp/127.0.0.1/4573 || exit 1
printf "agi_network: yes\nagi_extension: 205\nagi_priority: 1\n\n" >&3
IFS= read -r -t 5 reply <&3; echo "${reply:-none}"
while IFS= read -r ext; do
	printf "agi_extension: %s\n" "$ext" >&3 2>/dev/null
	reply=; IFS= read -r -t 5 reply <&3; echo "${reply:-none}"
done'
hold_call() {
	coproc HELD { in_net bash -c "$held_script" 2>/dev/null; }
	caller=$HELD_PID
	IFS= read -r -t 6 reply <&"${HELD[0]}"
}
# (a caller that has ended, its coprocess gone, gives no reply)
ask_held() { reply=none; [ -n "${HELD[1]:-}" ] && echo "$1" >&"${HELD[1]}" && IFS= read -r -t 6 reply <&"${HELD[0]}"; }
end_held() { [ -z "${HELD[1]:-}" ] || eval "exec ${HELD[1]}>&-"; wait "$caller" 2>/dev/null; caller=; }
fresh_start_count
hold_call
inside systemctl kill --kill-who=main --signal=KILL hopserver
sleep 0.5
ask_held 300
expect "a call in progress goes on after systemctl kill --kill-who=main" "[ \"\$reply\" = 'EXEC DIAL H323/300@192.0.2.9\"\"' ]"
inside systemctl kill --signal=KILL hopserver
sleep 0.5
ask_held 300
expect "and ends with systemctl kill, which kills its handler too" "[ \"\$reply\" = none ]"
end_held
expect "the server is running again" "wait_active() { for _ in \$(seq 50); do inside systemctl -q is-active hopserver && return; sleep 0.1; done; return 1; }; wait_active && [ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"

# ---- A server that fails at every start is given up within about 5 s, and
# its socket with it: calls are refused at once from then on.
fresh_start_count
printf '[Service]\nExecStart=\nExecStart=/bin/false\n' | inside tee /etc/systemd/system/hopserver.service.d/false.conf >/dev/null
inside systemctl daemon-reload
cursor=$(since)
start=$(date +%s%N)
inside systemctl restart hopserver
call 201 10 >/dev/null & # a call that comes meanwhile: it waits in the socket until then
waiting=$!
for _ in $(seq 300); do inside systemctl -q is-active hopserver.socket || break; sleep 0.05; done
given_up=$((($(date +%s%N) - start) / 1000000))
starts=$(journal_since "$cursor" _PID=1 -u hopserver.service | grep -c '^Started hopserver.service')
start=$(date +%s%N)
wait $waiting
waited=$?
ended=$((($(date +%s%N) - start) / 1000000))
expect "a server that fails at every start is given up after $starts starts in $given_up ms (a cycle of $((given_up / (starts > 0 ? starts : 1))) ms)" \
	"[ $given_up -le 8000 ] && [ \"\$(inside systemctl show -p Result --value hopserver.socket)\" = service-start-limit-hit ]"
expect "a call that waited meanwhile ends with the socket (${ended} ms later), unanswered" "[ $ended -lt 1000 ] && [ $waited -eq 1 ]"
start=$(date +%s%N)
expect "the next call is refused at once" "refused"
inside rm /etc/systemd/system/hopserver.service.d/false.conf
inside systemctl daemon-reload
expect "once it can start again, it starts and serves" \
	"inside systemctl reset-failed hopserver && inside systemctl start hopserver && [ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"

# ---- A route file that goes missing while the server runs: the restart
# succeeds, every call is answered as without the file, the journal says
# why, and service comes back as soon as the file does.
fresh_start_count
inside mv $work/COtable.txt /root/COtable.txt
cursor=$(since)
expect "without COtable.txt, systemctl restart hopserver succeeds" "inside systemctl restart hopserver"
expect "and a call is answered at once, as without route files" "[ \"\$(call 201 2)\" = 'EXEC DIAL H323/201@127.0.0.1\"\"' ]"
expect "while the journal names the file it cannot read" \
	"journal_since \"\$cursor\" -u hopserver.service | grep -q 'COtable.txt'"
# (the compile's own message names them already)
lookup_says() { journal_since "$1" -u hopserver.service | grep -v 'cannot compile the route index' | grep -q "$2"; }
expect "the lookup's message names the file and its error (COtable.txt: No such file or directory)" \
	"lookup_says \"\$cursor\" 'cannot read COtable.txt: No such file or directory'"
inside mv /root/COtable.txt $work/COtable.txt
expect "once the file is back, calls are routed, with no reset-failed" "[ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"
# A route file that the server's user cannot read (written with umask 077
# and renamed into place)
inside sh -c "umask 077 && cp $work/COtable.txt $work/COtable.new && mv $work/COtable.new $work/COtable.txt"
cursor=$(since)
expect "a route file the server cannot read: calls are answered as without it" \
	"[ \"\$(call 201 2)\" = 'EXEC DIAL H323/201@127.0.0.1\"\"' ]"
expect "the lookup's message names the file and its error (COtable.txt: Permission denied)" \
	"lookup_says \"\$cursor\" 'cannot read COtable.txt: Permission denied'"
expect "hoproutes check, run as root, reports a route file that the server's user cannot read" \
	"! inside hoproutes -C $work check >/dev/null 2>&1"
inside chmod 0644 $work/COtable.txt
expect "readable again, it routes" "[ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"

# ---- The metrics service in node_exporter's directory: made by
# prometheus-node-exporter, given to prometheus by the operator here, with
# another collector's file in it
textdir=/var/lib/prometheus/node-exporter
inside chown prometheus:prometheus $textdir
inside chmod 0775 $textdir
inside sh -c "echo 'other_metric 1' >$textdir/other.prom && chown prometheus:prometheus $textdir/other.prom && chmod 0664 $textdir/other.prom"
looks() { inside stat -c '%U:%G %a' "$@" | tr '\n' ' '; }
before=$(looks $textdir $textdir/other.prom)
expect "the metrics service writes its file into node_exporter's directory" \
	"inside systemctl start hopserver-metrics.service && inside grep -q '^hopserver_connections_total ' $textdir/hopserver.prom"
expect "and leaves the directory and the other collector's file as they were ($before)" \
	"[ \"\$(looks $textdir $textdir/other.prom)\" = '$before' ]"
inside rm -rf $textdir
expect "where the directory is missing, it makes it (root's, 0755)" \
	"inside systemctl start hopserver-metrics.service && [ \"\$(looks $textdir)\" = 'root:root 755 ' ] && inside test -s $textdir/hopserver.prom"

# ---- Removing: quiet, and nothing is left running
dpkg_in -r hopserver
expect "removing prints nothing beyond dpkg's lines$(new_output "$tmp/dpkg.out" | sed 's/^/\n  /')" "[ -z \"\$(new_output $tmp/dpkg.out)\" ]"
expect "and stops the socket and the server" "! listening && ! inside systemctl -q is-active hopserver.socket hopserver.service"
dpkg_in --purge hopserver
expect "purging removes the working directory" "! inside test -e $work"

# ---- The upgrade from an enabled 1.1.0, whose server ran on an index that
# root's tools had left (as its hoproutes did before the server had run)
dpkg_in -i /srv/hopserver/hopserver-1.1.0.deb
inside hoproutes -C $work write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null 2>&1
inside systemctl start hopserver
for _ in $(seq 50); do listening && break; sleep 0.1; done
call 201 >/dev/null
for _ in $(seq 50); do inside test -e $work/COtable.cdb && break; sleep 0.1; done
inside sh -c "cp $work/COtable.cdb $work/COtable.cdb.spare && chown root:root $work/COtable.cdb $work/COtable.cdb.spare"
old_pid=$(inside systemctl show -p MainPID --value hopserver)
expect "the 1.1.0 stand-in runs its server, bound to the address itself" \
	"[ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ] && ! inside systemctl cat hopserver.socket >/dev/null 2>&1"
dpkg_in -i /srv/hopserver/hopserver.deb
expect "the upgrade from 1.1.0 prints nothing beyond dpkg's lines and the socket's symlink$(new_output "$tmp/dpkg.out" | sed 's/^/\n  /')" \
	"[ -z \"\$(new_output $tmp/dpkg.out)\" ]"
expect "and starts its server again on the socket" \
	"inside systemctl -q is-active hopserver.socket hopserver.service && [ \"\$(inside systemctl show -p MainPID --value hopserver)\" != '$old_pid' ] &&
	[ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"
expect "it gives root's index and spare to the server's user" \
	"[ \"\$(inside stat -c %U:%G $work/COtable.cdb $work/COtable.cdb.spare | tr '\n' ' ')\" = 'hopserver:hopserver hopserver:hopserver ' ]"
inside sh -c "echo '2016->local' >>$work/COtable.txt" # a change by hand, as the CO monitor makes
indexed() { call 2016 >/dev/null && inside hoproutes -C $work recent 1 | grep -q ' 2016 local .* index$'; }
expect "and calls use the index again within 10 s of the next change" \
	"for _ in \$(seq 50); do indexed && break; sleep 0.2; done; indexed"
dpkg_in --purge hopserver

# ---- The upgrade from a 1.1.0 server that the operator disabled: it is
# stopped, and neither it nor its socket starts again, at a call or at boot
for was in running stopped; do
	dpkg_in -i /srv/hopserver/hopserver-1.1.0.deb
	inside hoproutes -C $work write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null 2>&1
	inside systemctl disable --quiet hopserver
	if [ $was = running ]; then inside systemctl start hopserver; else inside systemctl stop hopserver; fi
	dpkg_in -i /srv/hopserver/hopserver.deb
	expect "the upgrade from a disabled, $was 1.1.0 server leaves both units disabled" \
		"[ \"\$(inside systemctl is-enabled hopserver.socket hopserver.service | tr '\n' ' ')\" = 'disabled disabled ' ]"
	expect "and nothing running: a call is refused" \
		"! inside systemctl -q is-active hopserver.socket hopserver.service && refused"
	expect "and says only that it does not start the disabled socket$(new_output "$tmp/dpkg.out" | grep -vxF 'hopserver.socket is a disabled or a static unit, not starting it.' | sed 's/^/\n  /')" \
		"[ -z \"\$(new_output $tmp/dpkg.out | grep -vxF 'hopserver.socket is a disabled or a static unit, not starting it.')\" ]"
	expect "starting it by hand starts its socket too" \
		"inside systemctl start hopserver && [ \"\$(call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"
	dpkg_in --purge hopserver
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
