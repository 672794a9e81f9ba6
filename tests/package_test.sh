#!/bin/bash
# Installs the built package on this machine, runs the installed server as
# its units would (its user, its working directory, its socket held for it;
# through systemctl where systemd is the init), routes calls through it, has
# Debian's prometheus-node-exporter scrape its statistics, restarts it and
# kills it under calls held and waiting, then purges the package and checks
# that nothing of it is left but the system user. Runs as root only;
# loopback only.   Usage: make test-package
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
units=/lib/systemd/system
log=/tmp/hopserver-package-test.log
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
server=
# unit_value UNIT KEY: the value of the unit's line KEY=
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }

# dial FD EXTENSION: connects FD to the server and sends the call's variables
dial() {
	eval "exec $1<>/dev/tcp/127.0.0.1/4573" || return 1
	printf 'agi_network: yes\nagi_extension: %s\nagi_priority: 1\n\n' "$2" >&"$1"
}
# answer FD: the server's reply on FD within 5 s, in $reply
answer() {
	reply=
	IFS= read -r -t 5 reply <&"$1"
}
# call FD EXTENSION: dials and waits for the reply, in $reply
call() { dial "$1" "$2" && answer "$1"; }
# waiting FD: FD is connected and no reply has come within 0.3 s
waiting() {
	local line
	IFS= read -r -t 0.3 line <&"$1"
	[ $? -gt 128 ]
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
# port_listening PORT: some socket listens on PORT, on any address
port_listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp /proc/net/tcp6; }
wait_for() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.05; done; return 1; }

# Where systemd is not the init, the test holds the socket as systemd holds
# hopserver.socket's: the holder binds and listens as the unit says, and for
# each line it reads starts the server as the service would, with the socket
# as descriptor 3 and LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES set as
# systemd sets them. It prints each server's pid, and ends at end of input.
holder_script=$(cat <<'EOF'
use strict;
use warnings;
use Fcntl;
use POSIX ();
use Socket;
my ($address, $port, $backlog, @server) = @ARGV;
socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or die "SO_REUSEADDR: $!\n";
bind($s, pack_sockaddr_in($port, inet_aton($address))) or die "bind $address:$port: $!\n";
listen($s, $backlog) or die "listen: $!\n";
$SIG{CHLD} = 'IGNORE';
$| = 1;
print "listening\n";
while (<STDIN>) {
	my $pid = fork() // die "fork: $!\n";
	if ($pid == 0) {
		$SIG{CHLD} = 'DEFAULT';
		if (fileno($s) == 3) { fcntl($s, F_SETFD, 0) } else { POSIX::dup2(fileno($s), 3) }
		@ENV{qw(LISTEN_PID LISTEN_FDS LISTEN_FDNAMES)} = ($$, 1, 'hopserver.socket');
		exec(@server) or die "exec: $!\n";
	}
	print "$pid\n";
}
EOF
)
holder=
hold_socket() {
	local listen line
	listen=$(unit_value hopserver.socket ListenStream)
	coproc HOLDER { perl -e "$holder_script" "${listen%:*}" "${listen##*:}" "$(unit_value hopserver.socket Backlog)" \
		setpriv --reuid=hopserver --regid=hopserver --init-groups \
		sh -c "cd $work && exec /usr/sbin/hopserver </dev/null >>$log 2>&1"; }
	holder=$HOLDER_PID
	IFS= read -r -t 5 line <&"${HOLDER[0]}" && [ "$line" = listening ]
}
release_socket() {
	eval "exec ${HOLDER[1]}>&-"
	wait "$holder"
}

server_running() {
	if systemd_init; then
		systemctl -q is-active hopserver.service
	else
		kill -0 "$server" 2>/dev/null
	fi
}
start_server() {
	if systemd_init; then
		systemctl start hopserver && wait_for listening
	else
		{ [ -n "$holder" ] || hold_socket; } && echo start >&"${HOLDER[1]}" &&
			IFS= read -r -t 5 server <&"${HOLDER[0]}" && server_running
	fi
}
# A graceful stop: the listener finishes the call in its hand and exits,
# its handlers serve their calls on; the socket stays.
stop_server() {
	if systemd_init; then
		systemctl stop hopserver.service 2>/dev/null
	else
		kill -TERM "$server" && wait_for '! server_running'
	fi
}
restart_server() {
	if systemd_init; then
		systemctl restart hopserver
	else
		stop_server && start_server
	fi
}
# The listener killed as the OOM killer would kill it
crash_server() {
	if systemd_init; then
		kill -KILL "$(systemctl show -p MainPID --value hopserver.service)"
	else
		kill -KILL "$server" && wait_for '! server_running'
	fi
}
# The next server after a crash: systemd starts it after RestartSec=, and
# so does the test
after_crash() {
	systemd_init && return
	sleep "$(unit_value hopserver.service RestartSec | awk '{ print /ms$/ ? $0 / 1000 : $0 + 0 }')"
	start_server
}
# The metrics service's commands as its unit runs them: first, with full
# privileges ("+"), the one that makes its directory where it is missing;
# then its own, as root with the one capability of its bounding set, and
# umask 0077.
run_metrics_service() {
	if systemd_init; then
		systemctl start hopserver-metrics.service
		return
	fi
	local unit=$units/hopserver-metrics.service
	sh -c "umask 0077 && exec $(sed -n 's/^ExecStartPre=+//p' $unit)" &&
		setpriv --reuid=0 --regid=0 --clear-groups --inh-caps=-all \
			--bounding-set="-all,+$(sed -n 's/^CapabilityBoundingSet=CAP_//p' $unit | tr 'A-Z' 'a-z')" \
			--no-new-privs sh -c "umask 0077 && exec $(sed -n 's/^ExecStart=//p' $unit)"
}
# scrape PORT: the exporter's metrics in $metrics
scrape() {
	exec 7<>"/dev/tcp/127.0.0.1/$1" || return 1
	printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&7
	metrics=$(timeout 10 cat <&7)
	exec 7>&-
}
has_metric() { printf '%s\n' "$metrics" | grep -qxF "$1"; }

# load_client N: dials 201 again and again until $tmp/stop exists, and
# hangs up by closing, as the PBX may; writes the calls served and those
# failed (refused, reset, wrong or unanswered) to $tmp/client.N
load_client() {
	local served=0 failed=0
	while [ ! -e "$tmp/stop" ]; do
		if call 8 201 2>/dev/null && [ "$reply" = 'EXEC DIAL SIP/201""' ]; then
			served=$((served + 1))
		else
			failed=$((failed + 1))
		fi
		exec 8>&-
	done
	echo "$served $failed" >"$tmp/client.$1"
}

# The maintainer scripts as dpkg runs them where systemd is the init (in a
# mount namespace of their own, where /run/systemd/system exists), with
# systemctl and deb-systemd-invoke noting what they are asked to do and
# doing only what changes files (systemctl --root, as in enabling).
# requests_of COMMANDS: what COMMANDS ask systemd to do, daemon reloads and
# questions aside.
mkdir "$tmp/stubs"
for stub in systemctl deb-systemd-invoke; do
	printf '#!/bin/sh\necho "%s $*" >>%s\ncase $1 in --root=*) exec %s "$@" ;; esac\n' \
		$stub "$tmp/requests" "$(command -v $stub)" >"$tmp/stubs/$stub"
	chmod 0755 "$tmp/stubs/$stub"
done
requests_of() {
	: >"$tmp/requests"
	DPKG_MAINTSCRIPT_PACKAGE=hopserver unshare -m \
		sh -c "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && PATH=$tmp/stubs:\$PATH && $1" >/dev/null 2>&1
	grep -vE '^systemctl (--system daemon-reload|--quiet is-active .*|--root=.*)$' "$tmp/requests"
}
scripts=/var/lib/dpkg/info/hopserver

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/tmp/hopserver-package-test.apt 2>&1
expect "the package installs" "dpkg-query -W -f '\${Status}' hopserver | grep -q 'ok installed'"
for f in /usr/sbin/hopserver /usr/bin/hoproutes $units/hopserver.service $units/hopserver.socket \
	$units/hopserver-metrics.service $units/hopserver-metrics.timer \
	/usr/share/man/man8/hopserver.8.gz /usr/share/man/man8/hoproutes.8.gz \
	/usr/share/doc/hopserver/examples/COtable.txt /usr/share/doc/hopserver/examples/pbx/extensions.conf \
	/usr/share/bash-completion/completions/hoproutes; do
	expect "$f is installed" "[ -e $f ]"
done

# Debian's bash-completion (which make test-package installs) loads the
# completion where the package puts it, as on the first Tab after
# hoproutes: its default completion is the loader.
# completes WORD...: what completing the last word after hoproutes offers
completes() {
	bash -c 'source /usr/share/bash-completion/bash_completion || exit 1
		loader=$(complete -p -D | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
		COMP_WORDS=(hoproutes "$@") COMP_CWORD=$#
		"$loader" hoproutes "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
		_hoproutes && echo "${COMPREPLY[*]}"' _ "$@"
}
expect "bash-completion completes a command of hoproutes" "[ \"\$(completes -C /var/lib re)\" = recent ]"
expect "and the file of diff" "[ \"\$(cd /usr/share/doc/hopserver/examples && completes diff CO)\" = COtable.txt ]"
if command -v systemd-analyze >/dev/null; then
	for unit in hopserver.service hopserver.socket hopserver-metrics.service hopserver-metrics.timer; do
		expect "$unit verifies" "systemd-analyze verify $units/$unit"
	done
	# the exposure of the services is the README's, and the metrics
	# service is exposed no more than the server
	exposure() { systemd-analyze security --offline=true "$units/$1" 2>/dev/null | sed -n 's/.*exposure level for .*: \([0-9.]*\) .*/\1/p'; }
	said=$(tr '\n' ' ' <"$top/README.md" | sed -n 's/.*`systemd-analyze security` exposure is \([0-9.]*\), the server.s \([0-9.]*\)[.].*/\1 \2/p')
	measured="$(exposure hopserver-metrics.service) $(exposure hopserver.service)"
	expect "the exposure of the metrics service and of the server is the README's ($measured; README: ${said:-none})" \
		"[ \"$measured\" = \"$said\" ] && awk -v m=${measured% *} -v s=${measured#* } 'BEGIN { exit !(m <= s) }'"
fi
expect "the package carries the examples alone" \
	"[ \"\$(dpkg-deb -c $deb | awk '{ print \$6 }' | grep '/examples/.*[^/]\$' | tr '\n' ' ')\" = './usr/share/doc/hopserver/examples/COtable.txt ./usr/share/doc/hopserver/examples/nrof_routes.txt ./usr/share/doc/hopserver/examples/pbx/extensions.conf ' ]"
expect "the system user exists" "id -u hopserver >/dev/null && [ \$(id -u hopserver) -lt 1000 ]"
expect "its working directory is root's, sticky and writable by its group" \
	"[ \"\$(stat -c '%U:%G %a' $work)\" = 'root:hopserver 1775' ]"
expect "the socket unit is enabled, for sockets.target" \
	"[ \"\$(systemctl is-enabled hopserver.socket)\" = enabled ] && [ -L /etc/systemd/system/sockets.target.wants/hopserver.socket ]"
expect "and holds the server's address" "[ \"\$(unit_value hopserver.socket ListenStream)\" = 127.0.0.1:4573 ]"
expect "installing starts no server without route files" "! listening"

version=$(dpkg-query -W -f '${Version}' hopserver)
expect "the installed server is the package's version" "[ \"\$(/usr/sbin/hopserver --version)\" = 'hopserver $version' ]"
expect "and hoproutes too" "[ \"\$(hoproutes --version)\" = 'hoproutes $version' ]"
requests=$(requests_of "$scripts.prerm upgrade $version && $scripts.postrm upgrade $version && $scripts.postinst configure $version")
expect "an upgrade starts the socket, never stops or restarts it, and restarts the service where it runs" \
	"[ \"\$requests\" = 'deb-systemd-invoke start hopserver.socket
deb-systemd-invoke try-restart hopserver-metrics.service hopserver.service
deb-systemd-invoke restart hopserver-metrics.timer' ]"
requests=$(requests_of "$scripts.postinst configure")
expect "a first install starts the socket and the timer, not the service, which the socket starts" \
	"[ \"\$requests\" = 'deb-systemd-invoke start hopserver.socket
deb-systemd-invoke start hopserver-metrics.timer' ]"
requests=$(requests_of "$scripts.postinst configure 1.1.0")
expect "an upgrade from 1.1.0 first stops its server, which holds the address itself, and starts it again on the socket" \
	"[ \"\$requests\" = 'deb-systemd-invoke stop hopserver.service
deb-systemd-invoke start hopserver.socket
deb-systemd-invoke try-restart hopserver-metrics.service hopserver.service
deb-systemd-invoke restart hopserver-metrics.timer
deb-systemd-invoke start hopserver.service' ]"
# a server that the operator disabled, upgraded from 1.1.0 (deb-systemd-helper
# runs only as dpkg runs it)
export DPKG_MAINTSCRIPT_PACKAGE=hopserver
deb-systemd-helper disable hopserver.service && deb-systemd-helper purge hopserver.socket
requests=$(requests_of "$scripts.postinst configure 1.1.0")
expect "but enables no socket for a server that the operator disabled, nor starts it again" \
	"[ \"\$(systemctl is-enabled hopserver.socket)\" = disabled ] && ! printf '%s\n' \"\$requests\" | grep -qx 'deb-systemd-invoke start hopserver.service'"
deb-systemd-helper enable hopserver.service hopserver.socket
unset DPKG_MAINTSCRIPT_PACKAGE
requests=$(requests_of "$scripts.prerm remove")
expect "removing stops the socket" "printf '%s\n' \"\$requests\" | grep -qx 'deb-systemd-invoke stop hopserver.socket'"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >>/tmp/hopserver-package-test.apt 2>&1
expect "installing again changes nothing" "[ \"\$(stat -c '%U:%G %a' $work)\" = 'root:hopserver 1775' ] && ! listening"
chown hopserver:hopserver $work && chmod 0755 $work # as versions before 1.1.0 left it
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >>/tmp/hopserver-package-test.apt 2>&1
expect "installing over the server's own directory makes it root's and sticky" \
	"[ \"\$(stat -c '%U:%G %a' $work)\" = 'root:hopserver 1775' ]"

hoproutes -C "$work" write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null 2>&1
expect "root's write before the server has run leaves the index to the server" "[ ! -e $work/COtable.cdb ]"
expect "the installed server starts" "start_server"
call 3 201
expect "a call is routed" "[ \"\$reply\" = 'EXEC DIAL SIP/201\"\"' ]"
expect "and hung up" "hang_up 3"
expect "the server compiles the index as its own user" \
	"wait_for '[ \"\$(stat -c %U $work/COtable.cdb 2>/dev/null)\" = hopserver ]'"
expect "the statistics are the server's, readable by its group only" \
	"[ \"\$(stat -c '%a %U %G' $work/hopserver.stats)\" = '640 hopserver hopserver' ]"
printf '2015->local\n' >>$work/COtable.txt # a change by hand, which the server compiles
call 5 205 && hang_up 5
# the change removes the index at once, so the new one is the one newer than it
expect "the server replaces its index after a change by hand" \
	"wait_for '[ $work/COtable.cdb -nt $work/COtable.txt ]' && [ \"\$(stat -c %U $work/COtable.cdb)\" = hopserver ]"
call 6 300 && hang_up 6

# as the server: its own files, and no route file
as_server() { setpriv --reuid=hopserver --regid=hopserver --init-groups sh -c "cd $work && $1" 2>/dev/null; }
expect "the route files written by root stay root's" \
	"[ \"\$(stat -c %U $work/COtable.txt $work/nrof_routes.txt | sort -u)\" = root ]"
expect "the server cannot replace a route file" "! as_server 'echo 1- >t && mv -f t COtable.txt'"
expect "nor remove one" "! as_server 'rm -f nrof_routes.txt' && [ -e $work/nrof_routes.txt ]"
as_server 'rm -f t'
hoproutes -C "$work" write /usr/share/doc/hopserver/examples/COtable.txt >/dev/null
expect "an index that root compiles stays the server's" "[ \"\$(stat -c %U $work/COtable.cdb)\" = hopserver ]"

# Prometheus's textfile collector, in Debian's package, reads what the timer's
# service writes. No daemon of that package may start by itself (policy-rc.d):
# this test runs the exporter, on loopback.
textdir=/var/lib/prometheus/node-exporter
had_exporter=$(dpkg-query -W -f '${Status}' prometheus-node-exporter 2>/dev/null | grep -q 'ok installed' && echo yes)
policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
	printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 0755 /usr/sbin/policy-rc.d && policy=yes
fi
install_exporter() {
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends prometheus-node-exporter \
		>>/tmp/hopserver-package-test.apt 2>&1
}
install_exporter || { apt-get update -q >>/tmp/hopserver-package-test.apt 2>&1 && install_exporter; }
[ -z "$policy" ] || rm -f /usr/sbin/policy-rc.d
expect "prometheus-node-exporter is installed" "dpkg-query -W -f '\${Status}' prometheus-node-exporter | grep -q 'ok installed'"
expect "the metrics service writes its file" "run_metrics_service && [ -f $textdir/hopserver.prom ]"
expect "which is root's, mode 0644" "[ \"\$(stat -c '%a %U' $textdir/hopserver.prom)\" = '644 root' ]"
expect "and nothing else there" "[ -z \"\$(find $textdir -name 'hopserver.prom?*')\" ]"
# node_exporter's directory as an operator may keep it: prometheus's, with
# another collector's file
chown prometheus:prometheus $textdir && chmod 0775 $textdir
printf 'other_metric 1\n' >$textdir/other.prom && chown prometheus:prometheus $textdir/other.prom && chmod 0664 $textdir/other.prom
expect "in a directory of prometheus's, it writes its file and leaves the directory and the other collector's file as they were" \
	"run_metrics_service && [ \"\$(stat -c '%U:%G %a' $textdir $textdir/other.prom | tr '\n' ' ')\" = 'prometheus:prometheus 775 prometheus:prometheus 664 ' ] &&
	[ \"\$(stat -c %U $textdir/hopserver.prom)\" = root ]"
expect "its unit takes over no directory (no StateDirectory=)" "! grep -q '^StateDirectory' $units/hopserver-metrics.service"
rm -f $textdir/other.prom
chown root:root $textdir && chmod 0755 $textdir # as prometheus-node-exporter makes it
port=19100
while port_listening $port && [ $port -lt 19200 ]; do port=$((port + 1)); done
setpriv --reuid=prometheus --regid=prometheus --init-groups /usr/bin/prometheus-node-exporter \
	--web.listen-address=127.0.0.1:$port --collector.disable-defaults --collector.textfile \
	--collector.textfile.directory=$textdir >/tmp/hopserver-package-test.exporter 2>&1 &
exporter=$!
expect "the exporter listens on 127.0.0.1:$port" "wait_for 'port_listening $port'"
expect "and is scraped" "scrape $port"
for sample in 'hopserver_connections_total 3' 'hopserver_replies_total{dial="sip",route="prefix"} 1' \
	'hopserver_replies_total{dial="h323",route="prefix"} 1' 'hopserver_replies_total{dial="h323",route="default"} 1' \
	'hopserver_replies_total{dial="h323",route="error"} 0' 'hopserver_next_hop_replies_total{next_hop="local"} 1' \
	'hopserver_next_hop_replies_total{next_hop="192.0.2.7"} 1' 'hopserver_lookup_duration_seconds_count 3' \
	'node_textfile_scrape_error 0'; do
	expect "the exporter shows $sample" "has_metric '$sample'"
done
kill "$exporter"
wait "$exporter" 2>/dev/null
expect "hoproutes call is answered by the installed server" "[ \"\$(hoproutes call 201)\" = 'EXEC DIAL SIP/201\"\"' ]"

# An index and a spare of root's (as root's tools of 1.1.0 left them before
# the server had run): installing again gives them to the server, which can
# then replace them, but not a spare linked elsewhere too or a symbolic link
# (what it leads to stays as it is).
# index_of_root SPARE: the reinstall's output, after making the index root's
# and the spare as SPARE says: "file", "linked" (a second name beside it) or
# "symlink" (to a file of root's)
index_of_root() {
	rm -f $work/COtable.cdb.spare $work/other-name "$tmp/target"
	cp $work/COtable.cdb $work/COtable.cdb.spare
	case $1 in
	linked) ln $work/COtable.cdb.spare $work/other-name ;;
	symlink) cp $work/COtable.cdb "$tmp/target" && ln -sf "$tmp/target" $work/COtable.cdb.spare ;;
	esac
	chown root:root $work/COtable.cdb $work/COtable.cdb.spare "$tmp"/target 2>/dev/null
	dpkg -i "$deb" >"$tmp/dpkg.out" 2>&1
}
owners() { stat -c %U "$@" | tr '\n' ' '; }
for spare in 'file hopserver a file' 'linked root linked elsewhere too' 'symlink root a symbolic link'; do
	set -- $spare
	index_of_root $1
	expect "installing again gives root's index to the server, and a spare of root's that is ${*:3} to $2" \
		"[ \"\$(owners $work/COtable.cdb \$(readlink -f $work/COtable.cdb.spare))\" = 'hopserver $2 ' ]"
done
rm -f $work/other-name $work/COtable.cdb.spare "$tmp/target"
# new_output LOG: the lines of a dpkg run beyond dpkg's own
new_output() {
	grep -vE '^(Selecting previously unselected package|\(Reading database \.\.\.|Preparing to unpack|Unpacking|Setting up|Removing|Purging configuration files for|Processing triggers for|Created symlink) ' "$1"
}
expect "and prints nothing beyond dpkg's lines$(new_output "$tmp/dpkg.out" | sed 's/^/\n  /')" "[ -z \"\$(new_output $tmp/dpkg.out)\" ]"
index_of_root file
printf '2016->local\n' >>$work/COtable.txt # a change by hand, as the CO monitor makes
# indexed: a call to 2016 is answered by the index
indexed() { call 7 2016 && hang_up 7 && hoproutes -C $work recent 1 | grep -q ' 2016 local .* index$'; }
expect "after which calls use the index again within 10 s of the next change" \
	"for _ in \$(seq 50); do indexed && break; sleep 0.2; done; indexed"

# A graceful restart with a call held and calls waiting: the held call goes
# on in its handler, the calls that came meanwhile wait in the socket's queue
# (where systemd is the init, they start the next server at once).
call 4 205
expect "a call is held" "[ \"\$reply\" = 'EXEC DIAL H323/205@192.0.2.7\"\"' ]"
expect "the socket queues as many calls as the kernel takes" \
	"[ \"\$(ss -Hltn 'sport = :4573' | awk '{ print \$3 }')\" = \"\$(cat /proc/sys/net/core/somaxconn)\" ]"
expect "the server stops" "stop_server && ! server_running"
expect "and its socket goes on listening" "listening"
dial 5 201 && dial 6 300
systemd_init || expect "calls wait in its queue" "waiting 5 && waiting 6"
printf 'agi_extension: 300\n' >&4
answer 4
expect "the held call is still served" "[ \"\$reply\" = 'EXEC DIAL H323/300@192.0.2.9\"\"' ]"
expect "the next server starts" "start_server"
expect "and answers the calls that waited" "answer 5 && [ \"\$reply\" = 'EXEC DIAL SIP/201\"\"' ] && hang_up 5 &&
	answer 6 && [ \"\$reply\" = 'EXEC DIAL H323/300@192.0.2.9\"\"' ] && hang_up 6"
expect "the held call ends at its HANGUP" "hang_up 4"

# A crash: the calls that come before the next server wait for it.
expect "the server is killed" "crash_server"
dial 5 205
systemd_init || expect "a call waits for the next server" "waiting 5"
after_crash
expect "which answers it" "answer 5 && [ \"\$reply\" = 'EXEC DIAL H323/205@192.0.2.7\"\"' ] && hang_up 5"

# 10 restarts under calls at 16 at once
rm -f "$tmp/stop" "$tmp"/client.*
clients=
for i in $(seq 16); do
	load_client "$i" &
	clients="$clients $!"
done
restarts=0
for _ in $(seq 10); do
	sleep 0.2
	restart_server && restarts=$((restarts + 1))
done
sleep 0.2
touch "$tmp/stop"
wait $clients
read -r served failed_calls < <(cat "$tmp"/client.* | awk '{ s += $1; f += $2 } END { print s + 0, f + 0 }')
expect "$restarts of 10 restarts under calls at 16 at once: $served calls served, $failed_calls refused, reset, wrong or unanswered" \
	"[ $restarts -eq 10 ] && [ $served -gt 0 ] && [ $failed_calls -eq 0 ]"

# The address freed for the example below: the test ends the socket it
# holds; where systemd is the init, stopping the socket stops the server too.
if systemd_init; then systemctl stop hopserver.socket; else stop_server && release_socket; fi

# hopserver(8)'s example as it stands there, the server above stopped: it
# routes the example tables in a copy, and writes nothing into the package's
# documentation
example=$(zcat /usr/share/man/man8/hopserver.8.gz | sed -n '/^Route the example tables/,/^\.fi/{/hopserver$/p}' | sed 's/\\-/-/g')
home=$(mktemp -d)
touch "$home/.before"
HOME=$home sh -c "${example%hopserver}exec hopserver" >/dev/null 2>&1 &
example_server=$!
expect "hopserver(8)'s example routes the example tables ($example)" \
	"[ -n \"\$example\" ] && wait_for listening && call 8 201 && [ \"\$reply\" = 'EXEC DIAL SIP/201\"\"' ] && hang_up 8"
kill "$example_server"
wait "$example_server" 2>/dev/null
expect "and writes nothing into the documentation" "[ -z \"\$(find /usr/share/doc/hopserver -newer $home/.before)\" ]"
rm -rf "$home"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q hopserver >>/tmp/hopserver-package-test.apt 2>&1
expect "removing keeps the route files" "[ -e $work/COtable.txt ]"
expect "but takes the statistics from the collector" "[ ! -e $textdir/hopserver.prom ]"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q hopserver >>/tmp/hopserver-package-test.apt 2>&1
expect "the package is purged" "! dpkg-query -W -f '\${Status}' hopserver 2>/dev/null | grep -q installed"
expect "and nothing listens on 127.0.0.1:4573" "! listening"
for f in /usr/sbin/hopserver /usr/bin/hoproutes $units/hopserver.service $units/hopserver.socket \
	/etc/systemd/system/sockets.target.wants/hopserver.socket $work \
	/usr/share/doc/hopserver /usr/share/man/man8/hopserver.8.gz /usr/share/man/man8/hoproutes.8.gz \
	/usr/share/bash-completion/completions/hoproutes; do
	expect "$f is gone" "[ ! -e $f ] && [ ! -L $f ]"
done
# A process of the server's user that has not ended; a zombie has (its
# parent, init for the recorder and a compile, reaps it, some containers'
# init only after a while). The recorder ends once its last call is over.
server_process_left() { ps -u hopserver -o stat= | grep -qv '^Z'; }
expect "no process of it is left" "wait_for '! server_process_left'"
expect "the system user stays" "id -u hopserver >/dev/null"
if [ -z "$had_exporter" ]; then
	DEBIAN_FRONTEND=noninteractive apt-get purge -y -q prometheus-node-exporter >>/tmp/hopserver-package-test.apt 2>&1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
