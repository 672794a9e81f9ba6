# What the benchmark scripts share; each sources it. The server's port
# (127.0.0.1:4573, as /proc/net/tcp shows a listening socket), the server
# that a script started last ($server), and the figures of the rounds.

port_in_use() { grep -q '^ *[0-9]*: 0100007F:11DD 00000000:0000 0A' /proc/net/tcp; }

# Ends the script when another program listens on the port.
require_free_port() {
	if port_in_use; then
		echo "127.0.0.1:4573 is taken by another program; stop it first" >&2
		exit 1
	fi
}

# Ends the server started last, if any, and waits until its port is free.
server=
stop_server() {
	if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
	server=
	while port_in_use; do sleep 0.02; done
}

# field NAME LINE: the value after NAME in a loadclient report
field() { echo "$2" | awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# range [FORMAT]: the lowest and the highest of the numbers read
range() { sort -n | awk -v f="${1:-%.2f}" 'NR == 1 { lo = $1 } { hi = $1 } END { printf f "-" f, lo, hi }'; }
