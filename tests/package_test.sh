#!/bin/bash
# Installs the built package on this machine, runs the installed server as
# its unit would (its user, its working directory; through systemctl where
# systemd is the init), routes calls through it, stops it with a call held,
# then purges the package and checks that nothing of it is left but the
# system user. Runs as root only; loopback only.   Usage: make test-package
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
	echo "SKIPPED: the package test installs a package and must run as root"
	exit 0
fi
deb=$(ls "$top"/hopserver_*.deb 2>/dev/null | tail -n 1)
[ -n "$deb" ] || { echo "FAIL: no package; run make package"; exit 1; }
if grep -q '^ *[0-9]*: 0100007F:11DD 00000000:0000 0A' /proc/net/tcp; then
	echo "FAIL: 127.0.0.1:4573 is taken by another program"
	exit 1
fi

passed=0 failed=0
expect() {
	if eval "$2"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAIL: $1"; fi
}
systemd_init() { [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ]; }
work=/var/lib/hopserver
server=

# call FD: connects FD to the server and sends an extension; reply in $reply
call() {
	eval "exec $1<>/dev/tcp/127.0.0.1/4573" || return 1
	printf 'agi_network: yes\nagi_extension: %s\nagi_priority: 1\n\n' "$2" >&"$1"
	reply=
	IFS= read -r -t 5 reply <&"$1"
}
# hang_up FD: HANGUP, then the server's close (end of file) within 5 s
hang_up() {
	local rest
	printf '200 result=0\nHANGUP\n' >&"$1"
	! IFS= read -r -t 5 rest <&"$1" && [ -z "$rest" ]
	local closed=$?
	eval "exec $1>&-"
	return $closed
}
listening() { grep -q '^ *[0-9]*: 0100007F:11DD 00000000:0000 0A' /proc/net/tcp; }
wait_for() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.05; done; return 1; }

start_server() {
	if systemd_init; then
		systemctl start hopserver
	else
		setpriv --reuid=hopserver --regid=hopserver --init-groups \
			sh -c "cd $work && exec /usr/sbin/hopserver" >/tmp/hopserver-package-test.log 2>&1 &
		server=$!
	fi
	wait_for listening
}
stop_listener() {
	if systemd_init; then
		systemctl stop hopserver
	else
		kill -TERM "$server"
		wait "$server" 2>/dev/null
	fi
}

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/tmp/hopserver-package-test.apt 2>&1
expect "the package installs" "dpkg-query -W -f '\${Status}' hopserver | grep -q 'ok installed'"
for f in /usr/sbin/hopserver /usr/bin/hoproutes /lib/systemd/system/hopserver.service \
	/usr/share/man/man8/hopserver.8.gz /usr/share/man/man8/hoproutes.8.gz \
	/usr/share/doc/hopserver/examples/COtable.txt /usr/share/doc/hopserver/examples/pbx/extensions.conf; do
	expect "$f is installed" "[ -e $f ]"
done
if command -v systemd-analyze >/dev/null; then
	expect "the unit verifies" "systemd-analyze verify /lib/systemd/system/hopserver.service"
fi
expect "the system user exists" "id -u hopserver >/dev/null && [ \$(id -u hopserver) -lt 1000 ]"
expect "its working directory belongs to it" "[ \"\$(stat -c %U $work)\" = hopserver ]"
expect "installing starts no server without route files" "! listening"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >>/tmp/hopserver-package-test.apt 2>&1
expect "installing again changes nothing" "[ \"\$(stat -c %U $work)\" = hopserver ] && ! listening"

hoproutes -C "$work" write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null
rm -f "$work/COtable.cdb" # the server compiles its own
expect "the installed server starts" "start_server"
call 3 201
expect "a call is routed" "[ \"\$reply\" = 'EXEC DIAL SIP/201\"\"' ]"
expect "and hung up" "hang_up 3"
expect "the server compiles the index as its own user" \
	"wait_for '[ \"\$(stat -c %U $work/COtable.cdb 2>/dev/null)\" = hopserver ]'"
call 4 205
expect "a call is held" "[ \"\$reply\" = 'EXEC DIAL H323/205@192.0.2.7\"\"' ]"
stop_listener
expect "the listener has stopped" "wait_for '! listening'"
printf 'agi_extension: 300\n' >&4
IFS= read -r -t 5 reply <&4
expect "the held call is still served" "[ \"\$reply\" = 'EXEC DIAL H323/300@192.0.2.9\"\"' ]"
expect "and ends at its HANGUP" "hang_up 4"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q hopserver >>/tmp/hopserver-package-test.apt 2>&1
expect "removing keeps the route files" "[ -e $work/COtable.txt ]"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q hopserver >>/tmp/hopserver-package-test.apt 2>&1
expect "the package is purged" "! dpkg-query -W -f '\${Status}' hopserver 2>/dev/null | grep -q installed"
for f in /usr/sbin/hopserver /usr/bin/hoproutes /lib/systemd/system/hopserver.service $work \
	/usr/share/doc/hopserver /usr/share/man/man8/hopserver.8.gz /usr/share/man/man8/hoproutes.8.gz; do
	expect "$f is gone" "[ ! -e $f ]"
done
expect "no process of it is left" "! pgrep -u hopserver >/dev/null"
expect "the system user stays" "id -u hopserver >/dev/null"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
